// Reading and writing a descriptor with the system's read and write.
#include "descriptor.h"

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

int descriptor_read_unless(
    int fd, unsigned char* bytes, int size, const volatile std::sig_atomic_t& flag)
{
    for (;;) {
        if (flag != 0)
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
