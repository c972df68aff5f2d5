// The page routine: the same page for every request, with the name that
// the form posted copied into the first heading.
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

// Echoes, at most `most` of them, the name's characters that are read
// already and need no character reference, into the room the response
// buffer has: for each, what one turn of main's loop would do, which
// would neither read nor write for it. Returns how many it echoed.
int echo_waiting(int most)
{
    const std::span<const unsigned char> from = request_waiting();
    const std::span<unsigned char> to = response_room();
    const std::size_t size = std::min({from.size(), to.size(), static_cast<std::size_t>(most)});
    // A chunk at a time while none of its bytes needs a reference, then a
    // byte at a time up to the first that does.
    std::size_t n = 0;
    for (; size - n >= chunk_size; n += chunk_size) {
        const chunk c = chunk_load(&from[n]);
        if (chunk_any(response_needs_reference(c)))
            break;
        chunk_store(&to[n], echoed(c));
    }
    for (; n < size && !response_needs_reference(from[n]); ++n)
        to[n] = echoed(from[n]);
    request_consume(n);
    response_commit(n);
    return static_cast<int>(n);
}

}  // namespace

int main()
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
        // Then the characters after it that are read already and need no
        // reference, at once, as further turns of this loop would take them.
        count += echo_waiting(name_size - count - 1);
    }

    for (const std::string_view text : page_closing)
        response_puts(text);
    return 0;
}
