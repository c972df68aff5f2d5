// Reading and writing a descriptor, the bottom of the POSIX side: the CGI
// route's standard input and output and a FastCGI connection alike, each
// again when a signal interrupts it.
#pragma once

#include <csignal>

// Reads at most size bytes of fd into bytes. Returns the number of bytes
// read, 0 at end of input, -1 on failure.
int descriptor_read(int fd, unsigned char* bytes, int size);

// descriptor_read for a read that is to give up once flag is set (a
// signal's handler sets it): it fails with -1 instead, whether the flag
// was set before the read or by the handler of the signal that
// interrupts it.
int descriptor_read_unless(
    int fd, unsigned char* bytes, int size, const volatile std::sig_atomic_t& flag);

// Writes size bytes to fd with one write request. Returns the number of
// bytes taken (possibly fewer than size), or -1.
int descriptor_write(int fd, const unsigned char* bytes, int size);
