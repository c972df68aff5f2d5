// The shared count: each field is changed by atomic operations alone (the
// compiler's: the release's C++ library is headers alone, and <atomic> is
// not among those it can use).
#include "pool_idle.h"

#include <array>
#include <cstddef>
#include <new>
#include <sys/mman.h>

#include "pool_bounds.h"

namespace {

struct pool_shared {
    int idle;                                       // processes waiting
    std::array<bool, pool_most_processes> waiting;  // each slot's process is
};

pool_shared* shared = nullptr;

}  // namespace

bool pool_idle_open()
{
    void* memory = mmap(
        nullptr, sizeof(pool_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    shared = new (memory) pool_shared {};
    return true;
}

void pool_idle_enter(int slot)
{
    if (!__atomic_exchange_n(
            &shared->waiting[static_cast<std::size_t>(slot)], true, __ATOMIC_SEQ_CST))
        __atomic_add_fetch(&shared->idle, 1, __ATOMIC_SEQ_CST);
}

int pool_idle_leave(int slot)
{
    if (__atomic_exchange_n(
            &shared->waiting[static_cast<std::size_t>(slot)], false, __ATOMIC_SEQ_CST))
        return __atomic_sub_fetch(&shared->idle, 1, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&shared->idle, __ATOMIC_SEQ_CST);
}

int pool_idle_count()
{
    return __atomic_load_n(&shared->idle, __ATOMIC_SEQ_CST);
}
