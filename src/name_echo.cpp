// The name echo: one character at a time through the streams' calls, and
// after each, the characters already read that fit in the response buffer
// copied at once, sixteen at a time where no reference interrupts them.
//
// The copy works on the two buffers in place (request_waiting,
// response_room), which spares both streams' cursors a trip through
// memory for every byte (bench/RESULTS.md, the fast paths).
#include "name_echo.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "chunk.h"
#include "request_input.h"
#include "response_output.h"

namespace {

// The rows of echo_table that are references (true) or one-byte
// replacements (false): a chunk can hold the latter in place, while the
// former end a run.
template <bool references> constexpr auto echo_rows()
{
    constexpr auto wanted
        = [](const echo_rule& rule) { return echo_is_reference(rule) == references; };
    constexpr auto size
        = static_cast<std::size_t>(std::count_if(echo_table.begin(), echo_table.end(), wanted));
    std::array<echo_rule, size> rows {};
    std::copy_if(echo_table.begin(), echo_table.end(), rows.begin(), wanted);
    return rows;
}

constexpr auto reference_rows = echo_rows<true>();
constexpr auto replaced_rows = echo_rows<false>();

// Whether a byte is the row's byte (1 or 0); for a chunk, the mask of its
// bytes that are.
constexpr int equal(unsigned char c, char byte)
{
    return static_cast<int>(c == static_cast<unsigned char>(byte));
}

chunk equal(chunk c, char byte)
{
    return c == static_cast<signed char>(byte);
}

// For a chunk (chunk.h), the mask of its bytes that have a reference; for
// a byte, whether it has one.
template <typename Bytes> constexpr auto needs_reference(Bytes c)
{
    return [c]<std::size_t... row>(std::index_sequence<row...>)
    {
        return (equal(c, reference_rows[row].byte) | ...);
    }
    (std::make_index_sequence<reference_rows.size()> {});
}

// The mask and the references name the same bytes.
constexpr bool references_agree()
{
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (echo_reference(byte).empty() == static_cast<bool>(needs_reference(byte)))
            return false;
    }
    return true;
}
static_assert(references_agree());

// A byte with its one-byte replacement, if it has one.
unsigned char replaced(unsigned char c)
{
    for (const echo_rule& rule : replaced_rows) {
        if (c == static_cast<unsigned char>(rule.byte))
            return static_cast<unsigned char>(rule.text.front());
    }
    return c;
}

// The same for a chunk: each byte with a replacement has the bits in which
// the two differ flipped.
chunk replaced(chunk c)
{
    return [c]<std::size_t... row>(std::index_sequence<row...>)
    {
        chunk out = c;
        ((out ^= equal(c, replaced_rows[row].byte)
                 & static_cast<signed char>(
                     replaced_rows[row].byte ^ replaced_rows[row].text.front())),
            ...);
        return out;
    }
    (std::make_index_sequence<replaced_rows.size()> {});
}

// Stores the reference of c at `stored`, if c has one and it fits in to,
// and moves `stored` past it. Returns false when it does not.
bool echo_reference_into(unsigned char c, std::span<unsigned char> to, std::size_t& stored)
{
    const std::string_view reference = echo_reference(c);
    if (reference.empty() || to.size() - stored < reference.size())
        return false;
    chunk_copy(to.data() + stored, reinterpret_cast<const unsigned char*>(reference.data()),
        reference.size());
    stored += reference.size();
    return true;
}

// Echoes, at most `most` of them, the name's characters that are read
// already, into the room the response buffer has, and stops at the first
// that does not fit: for each, what one turn of echo_name's loop would do,
// which would neither read nor write for it. Returns how many it echoed.
int echo_waiting(int most)
{
    const std::span<const unsigned char> waiting = request_waiting();
    const std::span<const unsigned char> from
        = waiting.first(std::min(waiting.size(), static_cast<std::size_t>(most)));
    const std::span<unsigned char> to = response_room();
    std::size_t taken = 0;   // characters echoed
    std::size_t stored = 0;  // bytes they became
    while (taken < from.size()) {
        // From a character without a reference on, whole chunks as far as
        // the first byte with one; what is stored past it is written over.
        if (!needs_reference(from[taken])) {
            const unsigned char* const source = from.data() + taken;
            unsigned char* const target = to.data() + stored;
            const std::size_t whole
                = std::min(from.size() - taken, to.size() - stored) / chunk_size;
            std::size_t plain = 0;
            for (; plain < whole * chunk_size; plain += chunk_size) {
                const chunk c = chunk_load(source + plain);
                chunk_store(target + plain, replaced(c));
                const chunk markup = needs_reference(c);
                if (chunk_any(markup)) {
                    plain += chunk_first(markup);
                    break;
                }
            }
            taken += plain;
            stored += plain;
            // The last few a byte at a time.
            while (taken < from.size() && stored < to.size() && !needs_reference(from[taken]))
                to[stored++] = replaced(from[taken++]);
        }
        // Then the one with a reference, if it fits; a character without
        // one stands here only when the buffer is full.
        if (taken == from.size() || !echo_reference_into(from[taken], to, stored))
            break;
        ++taken;
    }
    request_consume(taken);
    response_commit(stored);
    return static_cast<int>(taken);
}

}  // namespace

int echo_putc(unsigned char c)
{
    if (!needs_reference(c))
        return response_putc(replaced(c)) < 0 ? -1 : c;
    std::size_t stored = 0;
    const std::span<unsigned char> room = response_room();
    if (echo_reference_into(c, room, stored)) {
        response_commit(stored);
        return c;
    }
    // No room for it whole: a byte at a time, as the stream takes them.
    bool taken = true;
    for (const char r : echo_reference(c)) {
        if (response_putc(static_cast<unsigned char>(r)) < 0)
            taken = false;
    }
    return taken ? c : -1;
}

int echo_name(int name_size)
{
    int count = 0;
    while (count < name_size) {
        const int c = request_getc();
        if (c < 0)
            break;
        echo_putc(static_cast<unsigned char>(c));
        ++count;
        // Then the characters after it that are read already and fit in
        // the buffer, at once, as further turns of this loop would take them.
        count += echo_waiting(name_size - count);
    }
    return count;
}
