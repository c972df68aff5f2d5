// The FastCGI route's processes, as each of them sees itself: the flags
// its signals set, which say when it is to end, and how a child of the
// starter follows the starter. A handler only sets a flag (and, for the
// signals a connection process alone takes, does one call on its
// connection: connection.cpp); the process looks at the flags where it
// waits.
#pragma once

#include <csignal>
#include <sys/types.h>

// The exit status of a child of the starter that could not shut itself
// in where the kernel offers confinement: the starter then ends the route
// rather than fork more of them.
inline constexpr int process_unconfined = 125;

// SIGTERM came: the process is stopping. It takes nothing new and
// finishes what it holds.
bool process_stopping();

// Sets the stop flag, as SIGTERM's handler does: for the starter, which
// reads its signals from a signalfd instead.
void process_stop();

// SIGUSR1 came: the starter's word that a connection process has lived
// its time. Or SIGHUP: the program is being replaced (a reload), and the
// process ends once what it holds is done (process_draining).
bool process_retiring();
bool process_draining();

// After a reload the starter that timed the process's requests is gone:
// from SIGHUP on the process gives what it holds this many seconds at
// most, by a timer of its own (SIGALRM). 0, the default: no timer.
void process_time_drain(int seconds);

// Arms the process's own timer (SIGALRM) to go off once, milliseconds from
// now; 0 disarms it.
void process_arm_timer(int milliseconds);

// The flag a wait between a connection's requests gives up on (fastcgi.h):
// set by a stop or a reload, and by process_end_wait, the starter's word
// that the connection has waited long enough in this process.
const volatile std::sig_atomic_t& process_wait_flag();
void process_end_wait();
// Clears it, unless a stop or a reload set it.
void process_clear_wait();

// Catches SIGTERM, SIGUSR1 and SIGHUP with handlers that set the flags,
// without SA_RESTART: a wait they interrupt ends, so that the flags are
// looked at.
void process_catch_signals();

// Catches signal with handler, which is given the signal's information
// (sigqueue's value), without SA_RESTART; SIGHUP's handler may be
// replaced so.
void process_catch(int signal, void (*handler)(int, siginfo_t*, void*));

// In a child of the starter: it ends by death_signal when the starter
// does, and at once if the starter has ended already; its signal mask
// becomes mask, the signals it catches unblocked, which are caught
// first, so that one sent since the fork reaches its handler.
void process_follow(pid_t starter, int death_signal, const sigset_t& mask);
