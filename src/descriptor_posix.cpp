// Reading and writing a descriptor with the system's read and write.
#include "descriptor.h"

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

int descriptor_read(int fd, unsigned char* bytes, int size)
{
    for (;;) {
        const ssize_t n = read(fd, bytes, static_cast<std::size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}

namespace {

volatile std::sig_atomic_t stopping = 0;

}  // namespace

void descriptor_stop()
{
    stopping = 1;
}

bool descriptor_stopped()
{
    return stopping != 0;
}

int descriptor_read_idle(int fd, unsigned char* bytes, int size)
{
    for (;;) {
        if (stopping != 0)
            return -1;
        const ssize_t n = read(fd, bytes, static_cast<std::size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}

int descriptor_write(int fd, const unsigned char* bytes, int size)
{
    for (;;) {
        const ssize_t n = write(fd, bytes, static_cast<std::size_t>(size));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}
