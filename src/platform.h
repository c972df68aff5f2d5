// The operating system, as far as the two streams need it.
//
// One source file per platform defines these calls (platform_posix.cpp,
// ...); the build picks one. Tests and fuzzers link a definition of their
// own in its place, so there is no interface to override at run time.
#pragma once

#include <cstddef>

// What standard input is, found with one system call (before confinement).
enum class platform_input { other, socket, listener };
platform_input platform_input_kind();

// Reads at most size bytes of standard input into bytes.
// Returns the number of bytes read, 0 at end of input, -1 on failure.
int platform_read(unsigned char* bytes, int size);

// Writes size bytes to standard output with one write request.
// Returns the number of bytes taken (possibly fewer than size), or -1.
int platform_write(const unsigned char* bytes, int size);

// Returns true when standard output is a character device (a terminal,
// a console, the null device), false for pipes, files, sockets and for a
// standard output that is not open at all.
bool platform_stdout_is_char_device();

// Returns the first entry ("NAME=value") of the environment the process
// received, or null when it has none; a look-up starts here.
const char* platform_env_first();

// Returns the entry after the one last returned, or null after the last.
const char* platform_env_next();

// Makes a failing write to standard output report failure instead of
// ending the process by a signal.
void platform_ignore_write_signals();

// The most bytes platform_alloc gives: the response stream's buffer, the
// one block the program ever asks for, is this size, so a platform may
// keep its heap as one static block.
inline constexpr std::size_t platform_heap_size = 512;

// Obtains size bytes from the heap; returns null when it cannot.
// Neither this nor platform_free makes a system call once the process
// is confined.
void* platform_alloc(std::size_t size);

// Gives back a block that platform_alloc returned (null is allowed).
void platform_free(void* block);

// Confines the process to reading standard input, writing standard output
// and ending: every descriptor but 0, 1 and 2 is closed, and any system
// call other than read, write (on those three, as they were inherited) and
// exit from now on ends it by force. Returns true when the process is
// confined, false when the platform or its kernel offers no such
// confinement: the process then runs on as before, but for descriptors
// already closed.
bool platform_confine();

// Ends the process with status at once, in the one way left to a confined
// process: no exit handler runs after this and nothing else is flushed.
[[noreturn]] void platform_exit(int status);

// The FastCGI route, for a listening socket as standard input.
//
// Starts the processes that accept connections on it and serve them, and
// returns in each connection process, once, before its first connection:
// from then on platform_next_connection gives it one connection at a
// time, at descriptor 0, and the calls above are the FastCGI transport's
// (fastcgi.h) rather than standard input and output's. Returns false in
// the process started when the socket can accept no more; stopped by
// SIGTERM, that process ends itself with status 0 once its connections
// are served.
bool platform_accept_connection();

// In a connection process, before its first connection: confines it to
// reading and writing the connection it holds, taking the next one and
// ending. Returns true when the process is confined, false when the
// platform or its kernel offers no such confinement.
bool platform_confine_connection();

// Ends the connection the process holds, if any, and waits for the next.
// Returns true with that connection held, false when the process is to
// end (it has served its share, or no connection will come).
bool platform_next_connection();

// True once the process has lived its time: the connection it holds is
// to end after the request in progress.
bool platform_connection_retiring();
