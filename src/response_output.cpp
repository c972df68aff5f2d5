// The response stream. Bytes wait in the buffer untranslated; line feeds
// become CR LF only on their way out (device_write), so every count here,
// the 512 of the buffer included, is of bytes as they were handed over.
#include "response_output.h"

#include <array>
#include <string_view>

#include "chunk.h"
#include "platform.h"

namespace {

// The buffer is the platform's one heap block, whole.
constexpr int buffer_size = static_cast<int>(platform_heap_size);
constexpr std::size_t buffer_bytes = buffer_size;
// Room for buffer_size bytes with every one of them a line feed, and for
// the chunk expand stores whole after them.
constexpr std::size_t expanded_size = std::size_t {2} * buffer_size + chunk_size;

struct response_state {
    bool char_device = false;         // standard output is a character device
    bool failed = false;              // a delivery has failed; never cleared
    std::span<unsigned char> buffer;  // from the heap, its size the capacity; empty if none
    std::size_t pending = 0;          // bytes waiting in buffer
};

response_state out;

// Stores size bytes at to with each line feed as CR LF, a chunk at a time:
// each chunk is stored whole, and where it holds a line feed the CR LF is
// stored over it and the next chunk starts after it. to must have room
// for twice size bytes and a chunk. Returns the end of what it stored.
unsigned char* expand(const unsigned char* from, int size, unsigned char* to)
{
    const unsigned char* const end = from + size;
    while (static_cast<std::size_t>(end - from) >= chunk_size) {
        const chunk c = chunk_load(from);
        chunk_store(to, c);
        const chunk line_feeds = c == '\n';
        if (!chunk_any(line_feeds)) {
            from += chunk_size;
            to += chunk_size;
            continue;
        }
        const std::size_t before = chunk_first(line_feeds);
        to += before;
        *to++ = '\r';
        *to++ = '\n';
        from += before + 1;
    }
    // The last bytes, fewer than a chunk, the same way from a copy padded
    // with zero bytes, which are no line feeds: once a chunk of it holds
    // none, it holds the rest (bench/RESULTS.md, the fast paths).
    std::array<unsigned char, 2 * chunk_size> last {};
    const auto rest = static_cast<std::size_t>(end - from);
    chunk_copy(last.data(), from, rest);
    const unsigned char* at = last.data();
    for (;;) {
        const chunk c = chunk_load(at);
        chunk_store(to, c);
        const std::size_t before = chunk_first(c == '\n');
        if (before == chunk_size)
            return to + (last.data() + rest - at);
        to += before;
        *to++ = '\r';
        *to++ = '\n';
        at += before + 1;
    }
}

// Writes bytes with each line feed expanded, one write request for every
// buffer_size bytes handed over. A request that takes less than all of
// its bytes ends the write. Returns false when bytes were lost.
bool device_write(const unsigned char* bytes, int size)
{
    // Not zeroed: every byte written out is stored first (bench/RESULTS.md,
    // the fast paths).
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    std::array<unsigned char, expanded_size> expanded;
    while (size > 0) {
        const int take = size < buffer_size ? size : buffer_size;
        // Without a line feed (a long name has none) the bytes go out as
        // they are.
        if (!chunk_holds(bytes, static_cast<std::size_t>(take), '\n')) {
            if (platform_write(bytes, take) != take)
                return false;
            bytes += take;
            size -= take;
            continue;
        }
        unsigned char* const to = expand(bytes, take, expanded.data());
        const int n = static_cast<int>(to - expanded.data());
        if (platform_write(expanded.data(), n) != n)
            return false;
        bytes += take;
        size -= take;
    }
    return true;
}

// Empties the buffer; its bytes are gone whether or not they got out.
bool deliver()
{
    if (out.pending == 0)
        return true;
    const int size = static_cast<int>(out.pending);
    out.pending = 0;
    if (!device_write(out.buffer.data(), size)) {
        out.failed = true;
        return false;
    }
    return true;
}

}  // namespace

void response_open()
{
    out = response_state {};
    out.char_device = platform_stdout_is_char_device();
    if (!out.char_device) {
        auto* const block = static_cast<unsigned char*>(platform_alloc(buffer_bytes));
        if (block != nullptr)
            out.buffer = {block, buffer_bytes};
    }
}

namespace {

// What response_puts does when the text does not fit or there is no
// buffer. Out of line, like overflow below.
[[gnu::noinline]] int puts_overflow(const unsigned char* bytes, std::size_t size)
{
    if (out.buffer.empty())
        return device_write(bytes, static_cast<int>(size)) ? static_cast<int>(size) : -1;
    if (!deliver())
        return -1;
    // The page's texts are short, but a text longer than the whole buffer
    // must not run past it: it goes through in full batches, the last part
    // left waiting like any other.
    const std::size_t whole = size;
    while (size > buffer_bytes) {
        chunk_copy(out.buffer.data(), bytes, buffer_bytes);
        out.pending = buffer_bytes;
        bytes += buffer_bytes;
        size -= buffer_bytes;
        if (!deliver())
            return -1;
    }
    chunk_copy(out.buffer.data() + out.pending, bytes, size);
    out.pending += size;
    return static_cast<int>(whole);
}

}  // namespace

int response_puts(std::string_view text)
{
    const std::size_t size = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (size == 0)
        return 0;  // nothing to store, and no write call for it
    if (out.pending + size > out.buffer.size())
        return puts_overflow(bytes, size);
    chunk_copy(out.buffer.data() + out.pending, bytes, size);
    out.pending += size;
    return static_cast<int>(size);
}

namespace {

// What response_putc does when the buffer has no room or there is no
// buffer. Kept out of line so that storing a byte stays small enough to
// inline.
[[gnu::noinline]] int overflow(unsigned char byte)
{
    // After a failure a character that finds no room is not worth a write:
    // the response is broken already.
    if (out.failed)
        return -1;
    if (!out.buffer.empty()) {
        // A full buffer waits for the next byte rather than delivering
        // early, so batches are exactly buffer_size bytes.
        if (!deliver())
            return -1;
        out.buffer[out.pending++] = byte;
        return byte;
    }
    if (!device_write(&byte, 1) && !out.char_device) {
        out.failed = true;
        return -1;
    }
    return byte;
}

}  // namespace

int response_putc(int c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (out.pending < out.buffer.size()) {
        out.buffer[out.pending++] = byte;
        return byte;
    }
    return overflow(byte);
}

std::span<unsigned char> response_room()
{
    if (out.pending >= out.buffer.size())
        return {};
    return out.buffer.subspan(out.pending);
}

void response_commit(std::size_t n)
{
    out.pending += n;
}

int response_flush()
{
    if (out.buffer.empty())
        return 0;
    const bool delivered = deliver();
    platform_free(out.buffer.data());
    out.buffer = {};
    return delivered ? 0 : -1;
}
