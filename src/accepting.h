// The accepting process: the only process of the FastCGI route that meets
// a new peer, and one that never reads a byte of a request.
#pragma once

#include <csignal>
#include <sys/types.h>

// How the accepting process ends by itself, as its exit status: the pair
// has ended (the starter is stopping), SIGTERM stopped it, or the listener
// failed.
inline constexpr int accepting_pair_ended = 0;
inline constexpr int accepting_listener_failed = 1;
inline constexpr int accepting_stopped = 3;

// Accepts connections on the listener and passes each into the pair, in
// a child of starter that came with the signal mask mask; never returns.
[[noreturn]] void accepting_main(pid_t starter, const sigset_t& mask);
