// The scripted FastCGI connection: see platform_fastcgi_script.h.
#include "platform_fastcgi_script.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "descriptor.h"
#include "fastcgi.h"
#include "handover.h"
#include "platform.h"

namespace {

struct connection_state {
    std::string input;
    std::size_t consumed = 0;
    std::vector<std::size_t> pieces;
    std::size_t next_piece = 0;
    long write_limit = -1;
    std::string output;
    int live_blocks = 0;
};

connection_state connection;

}  // namespace

void connection_script(std::string input, std::vector<std::size_t> pieces, long write_limit)
{
    connection = connection_state {};
    connection.input = std::move(input);
    connection.pieces = std::move(pieces);
    connection.write_limit = write_limit;
}

const std::string& connection_output()
{
    return connection.output;
}

std::size_t connection_consumed()
{
    return connection.consumed;
}

int connection_live_blocks()
{
    return connection.live_blocks;
}

// The connection is where a connection process holds it.
int descriptor_read(int fd, unsigned char* bytes, int size)
{
    if (fd != handover_connection_fd || size <= 0)
        std::abort();  // the transport reads nothing else, and never asks for nothing
    std::size_t n
        = std::min(static_cast<std::size_t>(size), connection.input.size() - connection.consumed);
    if (!connection.pieces.empty()) {
        n = std::min(n, connection.pieces[connection.next_piece]);
        connection.next_piece = (connection.next_piece + 1) % connection.pieces.size();
    }
    connection.input.copy(reinterpret_cast<char*>(bytes), n, connection.consumed);
    connection.consumed += n;
    return static_cast<int>(n);
}

int descriptor_read_unless(
    int fd, unsigned char* bytes, int size, const volatile std::sig_atomic_t& flag)
{
    return flag != 0 ? -1 : descriptor_read(fd, bytes, size);
}

int descriptor_write(int fd, const unsigned char* bytes, int size)
{
    if (fd != handover_connection_fd || size <= 0)
        std::abort();  // nor writes anything else, or nothing
    auto n = static_cast<long>(size);
    if (connection.write_limit >= 0) {
        const long room = connection.write_limit - static_cast<long>(connection.output.size());
        if (room <= 0)
            return -1;
        n = std::min(n, room);
    }
    connection.output.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

platform_input platform_input_kind()
{
    return platform_input::listener;
}

int platform_read(unsigned char* bytes, int size)
{
    return fastcgi_read(bytes, size);
}

int platform_write(const unsigned char* bytes, int size)
{
    return fastcgi_write(bytes, size);
}

bool platform_stdout_is_char_device()
{
    return false;
}

int platform_body_length()
{
    return fastcgi_body_length();
}

void platform_ignore_write_signals() { }

void* platform_alloc(std::size_t size)
{
    void* block = std::malloc(size);
    if (block != nullptr)
        ++connection.live_blocks;
    return block;
}

void platform_free(void* block)
{
    if (block != nullptr)
        --connection.live_blocks;
    std::free(block);
}

bool platform_confine()
{
    return false;
}

void platform_exit(int status)
{
    std::_Exit(status);
}
