// What the two streams and the process entry ask of the operating system:
// the request's length, its body's bytes, the response's way out, the
// heap block, and confinement.
//
// One source file per platform defines these calls (platform_posix.cpp,
// platform_windows.cpp); the build picks one. Tests and fuzzers link a
// definition of their own in its place, so there is no interface to
// override at run time.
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

// Returns the body length that CONTENT_LENGTH gives (length_rule.h): the
// first entry of that name in the environment the process received,
// converted; 0 when there is none.
int platform_body_length();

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
