// The starter's lines: one buffer, filled and written whole.
#include "log.h"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace {

struct log_state {
    std::array<char, 256> line;  // the line so far
    std::size_t size;            // bytes in it
};

log_state out;

// Room for the text, and for the line feed after it.
constexpr std::size_t most_text = 240;

}  // namespace

void log_begin()
{
    out.size = 0;
    log_text("greet: ");
}

void log_text(std::string_view text)
{
    const std::size_t take = std::min(text.size(), most_text - std::min(most_text, out.size));
    std::copy_n(text.data(), take, out.line.data() + out.size);
    out.size += take;
}

void log_number(std::uint64_t number)
{
    std::array<char, 20> digits {};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10U);
        number /= 10U;
    } while (number != 0);
    std::array<char, 20> text {};
    for (std::size_t i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    log_text({text.data(), count});
}

void log_end()
{
    out.line[out.size++] = '\n';
    // A log that cannot be written loses the line; greet goes on.
    (void)!write(STDERR_FILENO, out.line.data(), out.size);
    out.size = 0;
}
