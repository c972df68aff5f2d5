// The platform layer for POSIX systems: raw descriptors 0 and 1, environ,
// and the signals a failing write can raise.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// POSIX leaves this declaration to the program.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

std::size_t env_index = 0;  // entry platform_env_next hands out next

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
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

void* platform_alloc(std::size_t size)
{
    return std::malloc(size);
}

void platform_free(void* block)
{
    std::free(block);
}
