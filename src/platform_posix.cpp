// The platform layer for POSIX systems: raw descriptors 0 and 1, environ,
// the signals a failing write can raise, a heap of one block, and on Linux
// the seccomp strict mode that leaves a process read, write and exit, on
// the three standard descriptors alone.
#include "platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/stat.h>
#include <unistd.h>

#include "response_output.h"

#if defined(__linux__) && defined(GREET_CONFINE)
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

// POSIX leaves this declaration to the program.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

std::size_t env_index = 0;  // entry platform_env_next hands out next

// The response buffer is the one block the program ever asks for, so the
// heap is a single static block of its size: taking and giving it back
// make no system call (a confined process could not make one) and start
// no allocator.
constexpr std::size_t heap_size = response_buffer_size;
alignas(std::max_align_t) std::array<unsigned char, heap_size> heap_block;
bool heap_taken = false;  // heap_block is out

}  // namespace

int platform_read(unsigned char* bytes, int size)
{
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, bytes, static_cast<std::size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}

int platform_write(const unsigned char* bytes, int size)
{
    for (;;) {
        const ssize_t n = write(STDOUT_FILENO, bytes, static_cast<std::size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}

bool platform_stdout_is_char_device()
{
    struct stat st { };
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

const char* platform_env_first()
{
    env_index = 0;
    return platform_env_next();
}

const char* platform_env_next()
{
    if (environ == nullptr || environ[env_index] == nullptr)
        return nullptr;
    return environ[env_index++];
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
    if (heap_taken || size > heap_size)
        return nullptr;
    heap_taken = true;
    return heap_block.data();
}

void platform_free(void* block)
{
    if (block == heap_block.data())
        heap_taken = false;
}

#if defined(__linux__) && defined(GREET_CONFINE)

namespace {

// Strict mode lets read and write reach every open descriptor, so all but
// the standard three are closed first: whatever the server left open (a
// log, a listening socket) is out of reach. close_range came with Linux
// 5.9, and some C libraries have no function for it; on a kernel without
// it, or under a filter that refuses it, each descriptor below the limit
// on open files is closed in turn (one at or above it could only be there
// if the limit was lowered after it was opened).
void close_all_but_standard_descriptors()
{
#ifdef SYS_close_range
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    // Without a limit, as far as the kernel's default ceiling (fs.nr_open).
    rlim_t end = rlim_t {1} << 20U;
    struct rlimit limit { };
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end)
        end = limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd)
        close(static_cast<int>(fd));
}

}  // namespace

// On x86 strict mode also takes the time-stamp counter away (a read of it
// faults), so nothing after this may read the clock, not even through the
// vDSO. Descriptor 2 stays as it came: greet never uses it, but it is
// still open to read and write like 0 and 1.
bool platform_confine()
{
    close_all_but_standard_descriptors();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0UL, 0UL, 0UL) == 0;
}

void platform_exit(int status)
{
    // The C library's exit and _exit end every thread with exit_group,
    // which strict mode does not allow; with one thread, exit ends the
    // process just the same.
    for (;;)
        syscall(SYS_exit, status);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

#else

bool platform_confine()
{
    return false;
}

void platform_exit(int status)
{
    _exit(status);
}

#endif
