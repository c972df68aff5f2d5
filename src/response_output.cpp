// The response stream. Bytes wait in the buffer untranslated; line feeds
// become CR LF only on their way out (device_write), so every count here,
// the 512 of the buffer included, is of bytes as they were handed over.
#include "response_output.h"

#include <array>
#include <cstring>
#include <string_view>

#include "chunk.h"
#include "platform.h"

namespace {

constexpr int buffer_size = 512;
constexpr std::size_t buffer_bytes = buffer_size;
// Room for buffer_size bytes with every one of them a line feed.
constexpr std::size_t expanded_size = std::size_t {2} * buffer_size;

struct response_state {
    bool char_device;       // standard output is a character device
    bool buffered;          // bytes collect in buffer until it is full
    bool failed;            // a delivery has failed; never cleared
    unsigned char* buffer;  // buffer_size bytes from the heap, or null
    std::size_t pending;    // bytes waiting in buffer
    std::size_t room;       // buffer_size while buffered, else 0
};

response_state out;

// Whether the bytes hold a line feed; a long name holds none.
bool has_line_feed(const unsigned char* bytes, std::size_t size)
{
    chunk line_feeds {};
    std::size_t n = 0;
    for (; size - n >= chunk_size; n += chunk_size)
        line_feeds |= chunk_load(bytes + n) == '\n';
    for (; n < size; ++n) {
        if (bytes[n] == '\n')
            return true;
    }
    return chunk_any(line_feeds);
}

// Writes bytes with each line feed expanded, one write request for every
// buffer_size bytes handed over. A request that takes less than all of
// its bytes ends the write. Returns false when bytes were lost.
bool device_write(const unsigned char* bytes, int size)
{
    // Not zeroed: every byte written out is stored first.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    std::array<unsigned char, expanded_size> expanded;
    while (size > 0) {
        const int take = size < buffer_size ? size : buffer_size;
        // Without a line feed the bytes go out as they are.
        if (!has_line_feed(bytes, static_cast<std::size_t>(take))) {
            if (platform_write(bytes, take) != take)
                return false;
            bytes += take;
            size -= take;
            continue;
        }
        // Whole runs between line feeds are copied at once: a page has a
        // line feed every dozen bytes or so, a long name none at all.
        const unsigned char* from = bytes;
        const unsigned char* const end = bytes + take;
        unsigned char* to = expanded.data();
        while (from != end) {
            const auto* line_feed = static_cast<const unsigned char*>(
                std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
            const unsigned char* const run_end = line_feed != nullptr ? line_feed : end;
            std::memcpy(to, from, static_cast<std::size_t>(run_end - from));
            to += run_end - from;
            from = run_end;
            if (line_feed != nullptr) {
                *to++ = '\r';
                *to++ = '\n';
                ++from;
            }
        }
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
    if (!device_write(out.buffer, size)) {
        out.failed = true;
        return false;
    }
    return true;
}

// The references and the mask of the bytes that need one name the same
// five bytes.
constexpr bool references_agree()
{
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (response_reference(byte).empty() == static_cast<bool>(response_needs_reference(byte)))
            return false;
    }
    return true;
}
static_assert(references_agree());

}  // namespace

void response_open()
{
    out = response_state {};
    out.char_device = platform_stdout_is_char_device();
    if (!out.char_device)
        out.buffer = static_cast<unsigned char*>(platform_alloc(buffer_size));
    out.buffered = out.buffer != nullptr;
    out.room = out.buffered ? buffer_bytes : 0;
}

namespace {

// What response_puts does when the text does not fit or there is no
// buffer. Out of line, like overflow below.
[[gnu::noinline]] int puts_overflow(const unsigned char* bytes, std::size_t size)
{
    if (!out.buffered)
        return device_write(bytes, static_cast<int>(size)) ? static_cast<int>(size) : -1;
    if (!deliver())
        return -1;
    // The page's texts are short, but a text longer than the whole buffer
    // must not run past it: it goes through in full batches, the last part
    // left waiting like any other.
    const std::size_t whole = size;
    while (size > buffer_bytes) {
        std::memcpy(out.buffer, bytes, buffer_bytes);
        out.pending = buffer_bytes;
        bytes += buffer_bytes;
        size -= buffer_bytes;
        if (!deliver())
            return -1;
    }
    std::memcpy(out.buffer + out.pending, bytes, size);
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
    if (out.pending + size > out.room)
        return puts_overflow(bytes, size);
    std::memcpy(out.buffer + out.pending, bytes, size);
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
    if (out.buffered) {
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
    if (out.pending < out.room) {
        out.buffer[out.pending++] = byte;
        return byte;
    }
    return overflow(byte);
}

int response_put_escaped(int c)
{
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view reference = response_reference(byte);
    if (reference.empty())
        return response_putc(byte);
    if (out.pending + reference.size() <= out.room) {
        // Room for the whole reference: what a putc for each of its bytes
        // would do, at once.
        std::memcpy(out.buffer + out.pending, reference.data(), reference.size());
        out.pending += reference.size();
        return byte;
    }
    bool taken = true;
    for (const char r : reference) {
        if (response_putc(static_cast<unsigned char>(r)) < 0)
            taken = false;
    }
    return taken ? byte : -1;
}

std::span<unsigned char> response_room()
{
    if (out.pending >= out.room)
        return {};
    return {out.buffer + out.pending, out.room - out.pending};
}

void response_commit(std::size_t n)
{
    out.pending += n;
}

int response_flush()
{
    if (!out.buffered)
        return 0;
    const bool delivered = deliver();
    platform_free(out.buffer);
    out.buffer = nullptr;
    out.buffered = false;
    out.room = 0;
    return delivered ? 0 : -1;
}
