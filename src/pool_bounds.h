// The FastCGI route's bounds on its processes and connections, compiled
// in. The tests' build (GREET_FASTCGI_BRIEF) makes the ones they wait for
// short enough to be seen.
#pragma once

#include <cstdint>

#include "fastcgi.h"

// At most this many connection processes: at the bound the next
// connection waits, in the socket pair and then in the listener's queue,
// until one ends, so connections that never send anything, however
// many, hold no more processes than the bound.
inline constexpr int pool_most_processes = fastcgi_connection_bound;

// Idle connection processes: one that takes a connection and leaves fewer
// than pool_low_water idle asks the starter for more, which forks until
// pool_spare_processes are idle. So the pool grows with the connections
// open at once, and a new connection finds a process waiting.
inline constexpr int pool_spare_processes = 4;
inline constexpr int pool_low_water = 2;

#ifdef GREET_FASTCGI_BRIEF
inline constexpr int pool_timeout_seconds = 1;
inline constexpr unsigned pool_retire_connections = 3;
inline constexpr std::int64_t pool_retire_seconds = 3;
#else
// A read or write on a connection that waits this long ends it: a peer
// that sends nothing or stops reading releases its process, and a kept
// connection left idle is closed after longer than the servers keep one
// (nginx's keepalive_timeout and Apache's Timeout are 60 s).
inline constexpr int pool_timeout_seconds = 75;
// A connection process ends after this many connections, or once it has
// lived this long and its connection ends, so that none lives for ever.
inline constexpr unsigned pool_retire_connections = 100000;
inline constexpr std::int64_t pool_retire_seconds = 3600;
#endif

// A stopping starter kills the children still running after this long: a
// connection's reads and writes each wait pool_timeout_seconds at most,
// so only a peer that keeps a request going past it is cut off; it is
// less than systemd's 90 s before it kills the service itself.
inline constexpr std::int64_t pool_stop_seconds = pool_timeout_seconds + 5;
