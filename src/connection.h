// A connection process: serves one connection at a time, one after
// another, the page once for each request on it.
#pragma once

#include <csignal>
#include <sys/types.h>

// Where a connection process comes from: its starter, its slot in the
// starter's records, and the signal mask the starter came with.
struct connection_origin {
    pid_t starter;
    int slot;
    sigset_t mask;
};

// Takes connections from the pair and serves them until it has served its
// share, has lived its time or the pair has ended; never returns. The
// arguments are handed to the page routine.
[[noreturn]] void connection_main(
    const connection_origin& origin, int argc, char** argv, char** envp);
