// The request stream keeps its state in records of its own source file,
// with nothing to reset them: a process reads one request. Tests and
// fuzzers run many requests in one process, so they compile the stream
// through this file instead of linking request_input.cpp's object. Being
// the same translation unit, it sees the records and can clear them; the
// program itself has no such hook.
#include "request_fresh.h"

#include "../../src/request_input.cpp"  // NOLINT(bugprone-suspicious-include)

void request_fresh()
{
    length = length_state {};
    in = request_state {};
}
