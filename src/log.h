// The FastCGI starter's lines on standard error (the journal, or the init
// script's log): one line per event, each written whole with one write,
// "greet: " first. Nothing else of greet's writes to standard error.
#pragma once

#include <cstdint>
#include <string_view>

// Starts a line: "greet: ".
void log_begin();

// Appends text, or a number in decimal, to the line (cut short past 240
// bytes: a line is a sentence, not a dump).
void log_text(std::string_view text);
void log_number(std::uint64_t number);

// Ends the line and writes it.
void log_end();
