// The page routine: the same page for every request, with the name that
// the form posted copied into the first heading.
#include "page.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "chunk.h"
#include "request_input.h"
#include "response_output.h"

namespace {

constexpr std::array<std::string_view, 9> page_opening = {
    "Content-type: text/html\n",
    "\n",
    "<HTML>\n",
    "<HEAD>\n",
    "<TITLE>Merrowgate</TITLE>\n",
    "</HEAD>\n",
    "<BODY>\n",
    "<CENTER>\n",
    "<H1>Hello, ",
};

constexpr std::array<std::string_view, 5> page_closing = {
    " !</H1>\n",
    "<H1>This page is just for you!</H1>\n",
    "</CENTER>\n",
    "</BODY>\n",
    "</HTML>\n",
};

// The body is "name=...": four letters of key and an equals sign, dropped
// unread whatever they are.
constexpr int field_prefix = 5;

// The form's encoding writes a space as '+'.
unsigned char echoed(unsigned char c)
{
    return c == '+' ? ' ' : c;
}

// The same for a chunk: each '+' has the bits in which it differs from a
// space flipped.
chunk echoed(chunk c)
{
    return c ^ ((c == '+') & ('+' ^ ' '));
}

// Echoes one character into the room at `stored`, if it fits there, and
// moves `stored` past it. Returns false when it does not fit.
bool echo_one(unsigned char c, std::span<unsigned char> to, std::size_t& stored)
{
    const std::string_view reference = response_reference(c);
    if (reference.empty()) {
        if (stored == to.size())
            return false;
        to[stored++] = echoed(c);
        return true;
    }
    if (to.size() - stored < reference.size())
        return false;
    chunk_copy(to.data() + stored, reinterpret_cast<const unsigned char*>(reference.data()),
        reference.size());
    stored += reference.size();
    return true;
}

// Echoes, at most `most` of them, the name's characters that are read
// already, into the room the response buffer has, and stops at the first
// that does not fit: for each, what one turn of main's loop would do,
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
        if (!response_needs_reference(from[taken])) {
            const unsigned char* const source = from.data() + taken;
            unsigned char* const target = to.data() + stored;
            const std::size_t whole
                = std::min(from.size() - taken, to.size() - stored) / chunk_size;
            std::size_t plain = 0;
            for (; plain < whole * chunk_size; plain += chunk_size) {
                const chunk c = chunk_load(source + plain);
                chunk_store(target + plain, echoed(c));
                const chunk markup = response_needs_reference(c);
                if (chunk_any(markup)) {
                    plain += chunk_first(markup);
                    break;
                }
            }
            taken += plain;
            stored += plain;
            // The last few a byte at a time.
            while (
                taken < from.size() && stored < to.size() && !response_needs_reference(from[taken]))
                to[stored++] = echoed(from[taken++]);
        }
        // Then the one with a reference, if it fits.
        if (taken == from.size() || !echo_one(from[taken], to, stored))
            break;
        ++taken;
    }
    request_consume(taken);
    response_commit(stored);
    return static_cast<int>(taken);
}

}  // namespace

// The process entry's arguments play no part: the command line, and every
// variable but CONTENT_LENGTH, are not looked at.
int page::main(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    for (const std::string_view text : page_opening)
        response_puts(text);

    for (int i = 0; i < field_prefix; ++i)
        request_getc();

    // Written as a bound so that no length, however negative, overflows.
    const int length = request_length();
    const int name_size = length > field_prefix ? length - field_prefix : 0;
    for (int count = 0; count < name_size; ++count) {
        const int c = request_getc();
        if (c < 0)
            break;
        if (c == '+')
            response_putc(' ');
        else
            response_put_escaped(c);
        // Then the characters after it that are read already and fit in
        // the buffer, at once, as further turns of this loop would take them.
        count += echo_waiting(name_size - count - 1);
    }

    for (const std::string_view text : page_closing)
        response_puts(text);
    return 0;
}
