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
//
// The steps of both queues are the records below; the fault tests' tables
// and the fuzzer's model (fuzz/page_model.h) are written in them too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

// Forgets every script and log: no environment, an empty standard input,
// writes accepted, a pipe as standard output, a heap that gives.
void script_reset();

// The environment block, entry by entry ("NAME=value" or any bytes).
void script_set_env(std::vector<std::string> entries);

// One read of standard input as scripted: a block of bytes, which one or
// more reads return (more when the stream asks for fewer), a read that
// returns no bytes, or a read that fails.
struct script_read_step {
    enum kind_type { block, nothing, failure };
    kind_type kind;
    std::string bytes;  // a block's bytes
};

// One write to standard output as scripted: it takes every byte, at most
// limit bytes (all of them when it is handed fewer), or fails.
struct script_write_step {
    enum kind_type { accept, take, failure };
    kind_type kind;
    int limit;  // for take
};

inline script_read_step script_block(std::string bytes)
{
    return {script_read_step::block, std::move(bytes)};
}
inline const script_read_step script_nothing {script_read_step::nothing, {}};
inline const script_read_step script_read_failure {script_read_step::failure, {}};

inline script_write_step script_take(int limit)
{
    return {script_write_step::take, limit};
}
inline const script_write_step script_accept {script_write_step::accept, 0};
inline const script_write_step script_write_failure {script_write_step::failure, 0};

// Appends steps to the script of standard input; an empty block is left
// out (a read never returns one).
void script_add_reads(const std::vector<script_read_step>& steps);
// Appends steps to the script of standard output.
void script_add_writes(const std::vector<script_write_step>& steps);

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
// How often the stream asked for the body length.
int script_length_calls();
int script_alloc_calls();
// Blocks obtained and not yet given back.
int script_live_blocks();
