// The response: standard output written as text, each line feed as CR LF,
// collected in a 512-byte buffer unless standard output is a character
// device. Failures are absorbed: the results say what happened, and
// nothing else ever does.
#pragma once

#include <string_view>

// Sets the stream up: decides whether standard output is a character
// device and, if not, obtains the buffer. Called once, before any write.
void response_open();

// Writes a text unchanged but for its line feeds. The page's texts are
// constants, so their lengths are known when the program is built.
// Returns the text's length in bytes, or -1 when the text was lost.
int response_puts(std::string_view text);

// Writes one byte. Returns its value (0 to 255), or -1 when it was dropped.
int response_putc(int c);

// Writes one byte with the five HTML markup characters as character
// references. Returns its value, or -1 when any byte of it was dropped.
int response_put_escaped(int c);

// Delivers what the buffer holds and releases it. Called once, last.
// Returns 0, or -1 when that delivery failed.
int response_flush();
