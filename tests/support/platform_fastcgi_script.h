// A platform layer for the FastCGI fuzzer, linked in place of the POSIX
// one: the streams' reads, writes and body length are the transport's, as
// in a connection process, and the connection itself follows a script.
//
// Reads of the connection return its bytes in pieces of the scripted
// sizes, used in turn, then 0 at the end. Writes take every byte, up to a
// scripted total after which they fail, as a peer that went away.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A fresh connection: these bytes to read in pieces of these sizes (none:
// as much as each read asks for), and writes failing once `write_limit`
// bytes were taken (negative: never).
void connection_script(std::string input, std::vector<std::size_t> pieces, long write_limit = -1);

// What the writes took, in order: what the peer received.
const std::string& connection_output();

// How many bytes of the input reads have returned.
std::size_t connection_consumed();

// Blocks obtained from the heap and not yet given back.
int connection_live_blocks();
