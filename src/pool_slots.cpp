// The pages: the hint first, then one per slot, each page-aligned so that
// a process can keep its own and unmap the rest. The fields are read and
// written by the compiler's atomic operations (the release's C++ library
// is headers alone, and <atomic> is not among those it can use).
#include "pool_slots.h"

#include <array>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct hint_page {
    int idle;  // processes waiting, as they say
};

struct slot_page {
    std::uint32_t phase;     // a slot_phase
    std::uint32_t requests;  // requests begun
};

struct accepting_page {
    std::uint32_t waiting;
    std::uint32_t refused;
    std::array<unsigned char, 16> last_refused;
};

struct slots_state {
    unsigned char* base;  // the mapping (the starter's)
    std::size_t page;     // the page size
    std::size_t count;    // slots
    hint_page* hint;      // everyone's
    slot_page* own;       // a connection process's own
    std::uint32_t said;   // its requests begun
};

slots_state slots;

slot_page* page_of(int slot)
{
    return reinterpret_cast<slot_page*>(
        slots.base + (1 + static_cast<std::size_t>(slot)) * slots.page);
}

// After the hint and the slots.
accepting_page* accepting_of()
{
    return reinterpret_cast<accepting_page*>(slots.base + (1 + slots.count) * slots.page);
}

std::size_t mapped_size()
{
    return (2 + slots.count) * slots.page;
}

}  // namespace

bool slots_open(int slots_wanted)
{
    slots.page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    slots.count = static_cast<std::size_t>(slots_wanted);
    void* memory
        = mmap(nullptr, mapped_size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    slots.base = static_cast<unsigned char*>(memory);
    slots.hint = reinterpret_cast<hint_page*>(slots.base);
    return true;
}

slot_word slots_word(int slot)
{
    const slot_page* p = page_of(slot);
    const std::uint32_t phase = __atomic_load_n(&p->phase, __ATOMIC_ACQUIRE);
    const std::uint32_t requests = __atomic_load_n(&p->requests, __ATOMIC_RELAXED);
    // Anything but a phase counts as busy: a process that writes nonsense
    // says only that it is not free.
    const slot_phase said = phase <= static_cast<std::uint32_t>(slot_phase::between)
        ? static_cast<slot_phase>(phase)
        : slot_phase::request;
    return {said, requests};
}

void slots_reset(int slot)
{
    slot_page* p = page_of(slot);
    __atomic_store_n(&p->requests, 0U, __ATOMIC_RELAXED);
    __atomic_store_n(&p->phase, static_cast<std::uint32_t>(slot_phase::idle), __ATOMIC_RELEASE);
}

void slots_keep(int slot)
{
    // The hint at 0, this slot's page, and nothing after it.
    const std::size_t own = 1 + static_cast<std::size_t>(slot);
    if (own > 1)
        munmap(slots.base + slots.page, (own - 1) * slots.page);
    munmap(slots.base + (own + 1) * slots.page, mapped_size() - (own + 1) * slots.page);
    slots.own = page_of(slot);
    slots.said = 0;
}

void slots_keep_accepting()
{
    munmap(slots.base, (1 + slots.count) * slots.page);
}

void slots_say_accepting(const accepting_word& word)
{
    accepting_page* p = accepting_of();
    __atomic_store_n(&p->waiting, word.waiting, __ATOMIC_RELAXED);
    p->last_refused = word.last_refused;
    __atomic_store_n(&p->refused, word.refused, __ATOMIC_RELEASE);
}

accepting_word slots_accepting()
{
    const accepting_page* p = accepting_of();
    accepting_word word {};
    word.refused = __atomic_load_n(&p->refused, __ATOMIC_ACQUIRE);
    word.waiting = __atomic_load_n(&p->waiting, __ATOMIC_RELAXED);
    word.last_refused = p->last_refused;
    return word;
}

std::uint32_t slots_say(slot_phase phase, bool next)
{
    if (next) {
        ++slots.said;
        __atomic_store_n(&slots.own->requests, slots.said, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&slots.own->phase, static_cast<std::uint32_t>(phase), __ATOMIC_RELEASE);
    return slots.said;
}

void slots_hint_enter()
{
    __atomic_add_fetch(&slots.hint->idle, 1, __ATOMIC_RELAXED);
}

int slots_hint_leave()
{
    return __atomic_sub_fetch(&slots.hint->idle, 1, __ATOMIC_RELAXED);
}

void slots_hint_set(int idle)
{
    __atomic_store_n(&slots.hint->idle, idle, __ATOMIC_RELAXED);
}
