// The request: the body length from CONTENT_LENGTH and the body itself,
// read from standard input as a stream of characters.
#pragma once

#include <cstddef>
#include <span>

// Starts the stream afresh: nothing read yet, CONTENT_LENGTH not yet
// looked up. Called before any other call here: once per process on the
// CGI route, once per request on the FastCGI route.
void request_open();

// Returns the body length converted from CONTENT_LENGTH: 0 when the
// variable is absent or holds no number; may be negative. The platform is
// asked on the first call; every call returns the same value.
int request_length();

// Returns the next character of the body (0 to 255), or -1 at its end.
// Carriage returns are left out, a byte 0x1A ends the body, and no more
// than request_length() bytes of standard input are ever consumed.
int request_getc();

// Reads and drops what is left of the announced body, so that a socket is
// closed with nothing unread (a peer's kernel may answer unread bytes with
// a reset that takes the response with it). Never reads past
// request_length() bytes in all, and stops where standard input ends or
// fails; request_getc reports end afterwards. Returns 0 when the body was
// read to its length, -1 when standard input ended or failed first.
int request_drain();

// Returns the characters that the next calls of request_getc would return
// without reading standard input, in order (none before the first call).
std::span<const unsigned char> request_waiting();

// Takes the first n characters of request_waiting() (n at most its size),
// as n calls of request_getc would.
void request_consume(std::size_t n);
