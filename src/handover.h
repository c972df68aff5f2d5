// What passes between the FastCGI route's processes: the descriptor
// numbers each kind of process holds its things at, which every one of
// them (and the transport, which reads and writes the connection) agrees
// on, and the one message they pass, a connection, as SCM_RIGHTS over the
// hand-over socket pair.
#pragma once

// The listener, as the server handed it over: the starter's and the
// accepting process's.
inline constexpr int handover_listener_fd = 0;
// A connection process's connection, while it serves one: the lowest free
// number once the others are placed, so a descriptor taken lands there.
inline constexpr int handover_connection_fd = 0;
// The socket pair: the end connection processes take from, and in the
// accepting process the end it passes into.
inline constexpr int handover_pair_fd = 1;
// The pool's pipe, its writing end: a connection process's word that
// more processes are wanted.
inline constexpr int handover_wake_fd = 2;

// The starter keeps its standard output and error at 1 and 2, and the
// rest above them: the pair's taking and passing ends and the pipe's two
// ends, which each child moves to its own numbers, and the signalfd that
// says a child has ended or SIGTERM came.
inline constexpr int handover_taking_fd = 3;
inline constexpr int handover_waking_fd = 4;
inline constexpr int handover_passing_fd = 5;
inline constexpr int handover_woken_fd = 6;
inline constexpr int handover_exits_fd = 7;
// How many the starter holds.
inline constexpr int handover_starter_fds = 8;

// Passes the connection fd into the pair. Returns true once it is there,
// false when no process will take it any more: the pair's other end has
// gone.
bool handover_pass(int pair, int fd);

// Takes a connection from the pair. Returns its descriptor, -1 when none
// came (a signal, or a descriptor the process's limit left no room for,
// which the kernel drops), -2 when the pair has ended.
int handover_take(int pair);

// Moves fd to the number target, closing what was there.
void handover_place(int fd, int target);
