// A platform layer for tests and fuzzers, linked in place of
// platform_posix.cpp: standard input, standard output, the environment and
// the heap all follow a script set by the case, and every call is logged.
//
// Reads take their bytes from a queue of blocks. A read returns at most
// the bytes left in the block at the front (fewer when it asks for fewer;
// the rest waits for the next read), or no bytes, or failure, as the
// script says. When the queue is empty, standard input is at its end.
//
// Writes take the results of a queue too: accept all, take at most n
// bytes, or fail. When it is empty, every write is accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// Forgets every script and log: no environment, an empty standard input,
// writes accepted, a pipe as standard output, a heap that gives.
void script_reset();

// The environment block, entry by entry ("NAME=value" or any bytes).
void script_set_env(std::vector<std::string> entries);

// A read that returns the bytes of block (over one or more reads, when
// the stream asks for fewer); an empty block is left out.
void script_add_read(std::string_view block);
// A read that returns no bytes.
void script_add_read_zero();
// A read that fails.
void script_add_read_fail();

// A write that takes every byte.
void script_add_write_accept();
// A write that takes at most n bytes (all of them when it is handed fewer).
void script_add_write_short(int n);
// A write that fails.
void script_add_write_fail();

void script_set_char_device(bool char_device);
// What platform_input_kind answers (other, until set).
void script_set_input_kind(platform_input kind);
void script_refuse_alloc(bool refuse);

struct script_read {
    int asked;   // size the stream asked for
    int result;  // bytes returned, 0, or -1
};

struct script_write {
    std::string bytes;  // bytes handed to the call
    int result;         // bytes taken, or -1
};

const std::vector<script_read>& script_reads();
const std::vector<script_write>& script_writes();
// The bytes of standard input that reads returned, in order.
const std::string& script_stdin_consumed();
// The bytes that writes took, in order: what a reader of standard output saw.
const std::string& script_stdout();
// Entries asked for (platform_env_first and _next), the null answer included.
int script_env_calls();
int script_alloc_calls();
// Blocks obtained and not yet given back.
int script_live_blocks();
