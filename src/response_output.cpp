// The response stream. Bytes wait in the buffer untranslated; line feeds
// become CR LF only on their way out (device_write), so every count here,
// the 512 of the buffer included, is of bytes as they were handed over.
#include "response_output.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform.h"

namespace {

constexpr int buffer_size = 512;
// Room for buffer_size bytes with every one of them a line feed.
constexpr std::size_t expanded_size = std::size_t {2} * buffer_size;

struct response_state {
    bool char_device;       // standard output is a character device
    bool buffered;          // bytes collect in buffer until it is full
    bool failed;            // a delivery has failed; never cleared
    unsigned char* buffer;  // buffer_size bytes from the heap, or null
    int pending;            // bytes waiting in buffer
};

response_state out;

// Writes bytes with each line feed expanded, one write request for every
// buffer_size bytes handed over. A request that takes less than all of
// its bytes ends the write. Returns false when bytes were lost.
bool device_write(const unsigned char* bytes, int size)
{
    std::array<unsigned char, expanded_size> expanded {};
    while (size > 0) {
        const int take = size < buffer_size ? size : buffer_size;
        int n = 0;
        for (int i = 0; i < take; ++i) {
            if (bytes[i] == '\n')
                expanded[static_cast<std::size_t>(n++)] = '\r';
            expanded[static_cast<std::size_t>(n++)] = bytes[i];
        }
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
    const int size = out.pending;
    out.pending = 0;
    if (!device_write(out.buffer, size)) {
        out.failed = true;
        return false;
    }
    return true;
}

constexpr std::string_view reference_for(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return {};
    }
}

}  // namespace

void response_open()
{
    out = response_state {};
    out.char_device = platform_stdout_is_char_device();
    if (!out.char_device)
        out.buffer = static_cast<unsigned char*>(platform_alloc(buffer_size));
    out.buffered = out.buffer != nullptr;
}

int response_puts(const char* text)
{
    const int size = static_cast<int>(std::strlen(text));
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (!out.buffered)
        return device_write(bytes, size) ? size : -1;
    if (out.pending + size > buffer_size && !deliver())
        return -1;
    std::memcpy(out.buffer + out.pending, bytes, static_cast<std::size_t>(size));
    out.pending += size;
    return size;
}

int response_putc(int c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (out.buffered && out.pending < buffer_size) {
        out.buffer[out.pending++] = byte;
        return byte;
    }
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

int response_put_escaped(int c)
{
    const auto byte = static_cast<unsigned char>(c);
    const std::string_view reference = reference_for(byte);
    if (reference.empty())
        return response_putc(byte);
    bool taken = true;
    for (const char r : reference) {
        if (response_putc(static_cast<unsigned char>(r)) < 0)
            taken = false;
    }
    return taken ? byte : -1;
}

int response_flush()
{
    if (!out.buffered)
        return 0;
    const bool delivered = deliver();
    platform_free(out.buffer);
    out.buffer = nullptr;
    out.buffered = false;
    return delivered ? 0 : -1;
}
