// The platform layer for POSIX systems: what carries the streams (the
// process's standard input and output and its environment, or in a
// FastCGI connection process the connection's records), the signals a
// failing write can raise, a heap of one block, and confinement.
#include "platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "confine.h"
#include "descriptor.h"
#include "fastcgi.h"
#include "length_rule.h"
#include "platform_posix.h"

// POSIX leaves this declaration to the program.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// What carries the streams, chosen once: standard input and output and
// the environment (the CGI route), or a FastCGI connection's records.
enum class carrier { standard, connection };
carrier carried_by = carrier::standard;

// The heap is a single static block: taking and giving it back make no
// system call (a confined process could not make one) and start no
// allocator.
alignas(std::max_align_t) std::array<unsigned char, platform_heap_size> heap_block;
bool heap_taken = false;  // heap_block is out

}  // namespace

platform_input platform_input_kind()
{
    // A listening socket has no peer; any other descriptor that is not a
    // connected socket fails differently (ENOTSOCK, EBADF).
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        return platform_input::socket;
    return errno == ENOTCONN ? platform_input::listener : platform_input::other;
}

void platform_carry_connection()
{
    carried_by = carrier::connection;
}

int platform_read(unsigned char* bytes, int size)
{
    if (carried_by == carrier::connection)
        return fastcgi_read(bytes, size);
    return descriptor_read(STDIN_FILENO, bytes, size);
}

int platform_write(const unsigned char* bytes, int size)
{
    if (carried_by == carrier::connection)
        return fastcgi_write(bytes, size);
    return descriptor_write(STDOUT_FILENO, bytes, size);
}

// A connection is no character device.
bool platform_stdout_is_char_device()
{
    struct stat st { };
    return carried_by == carrier::standard && fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

int platform_body_length()
{
    if (carried_by == carrier::connection)
        return fastcgi_body_length();
    return length_from_environment(environ);
}

void platform_ignore_write_signals()
{
    // A reader that has gone away must not end us, nor a file-size limit:
    // both become a write that reports failure.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void* platform_alloc(std::size_t size)
{
    if (heap_taken || size > platform_heap_size)
        return nullptr;
    heap_taken = true;
    return heap_block.data();
}

void platform_free(void* block)
{
    if (block == heap_block.data())
        heap_taken = false;
}

bool platform_confine()
{
    return confine_enter(confine_role::page) == confine_result::confined;
}

void platform_exit(int status)
{
    // The C library's exit and _exit end every thread with exit_group,
    // which strict mode does not allow; with one thread, exit ends the
    // process just the same.
    for (;;)
        syscall(SYS_exit, status);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
