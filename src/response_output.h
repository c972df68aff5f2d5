// The response: standard output written as text, each line feed as CR LF,
// collected in a buffer unless standard output is a character device. The
// buffer is the platform's heap block (platform_heap_size bytes, counted
// as handed over): the most one write request carries. Failures are
// absorbed: the results say what happened, and nothing else ever does.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Sets the stream up: decides whether standard output is a character
// device and, if not, obtains the buffer. Called before any write: once
// per process on the CGI route, once per request on the FastCGI route.
void response_open();

// Writes a text unchanged but for its line feeds. The page's texts are
// constants, so their lengths are known when the program is built.
// Returns the text's length in bytes, or -1 when the text was lost.
int response_puts(std::string_view text);

// Writes one byte. Returns its value (0 to 255), or -1 when it was dropped.
int response_putc(int c);

// Returns the part of the buffer that the next calls of response_putc
// would store into without a write, to be filled in place: empty when the
// buffer is full or there is none.
std::span<unsigned char> response_room();

// Counts the first n bytes of response_room() (n at most its size) as
// written, as n calls of response_putc storing them would.
void response_commit(std::size_t n);

// Delivers what the buffer holds and releases it. Called once, last (of
// a process or of a request). Returns 0, or -1 when that delivery failed.
int response_flush();
