// Reading and writing a descriptor, the bottom of the POSIX side: the CGI
// route's standard input and output and a FastCGI connection are read and
// written through these two calls alone.
#pragma once

// Reads at most size bytes of fd into bytes, again when a signal
// interrupts. Returns the number of bytes read, 0 at end of input, -1 on
// failure.
int descriptor_read(int fd, unsigned char* bytes, int size);

// Writes size bytes to fd with one write request, again when a signal
// interrupts. Returns the number of bytes taken (possibly fewer than
// size), or -1.
int descriptor_write(int fd, const unsigned char* bytes, int size);

// Says that reads waiting for a peer's next request are to give up rather
// than wait (the process is stopping): it only sets a flag, so a signal's
// handler may call it.
void descriptor_stop();

// True once descriptor_stop has been called.
bool descriptor_stopped();

// descriptor_read for a read that waits between a peer's requests: once
// descriptor_stop has been called it fails with -1 instead, whether that
// was before the read or in the handler of the signal that interrupts it.
int descriptor_read_idle(int fd, unsigned char* bytes, int size);
