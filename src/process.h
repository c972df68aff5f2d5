// The FastCGI route's processes, as each of them sees itself: the two
// flags its signals set, which say when it is to end, and how a child of
// the starter follows the starter. A handler only sets a flag; the
// process looks at the flag where it waits.
#pragma once

#include <csignal>
#include <sys/types.h>

// The exit status of a child of the starter that could not shut itself
// in where the kernel offers confinement: the starter then ends the route
// rather than fork more of them.
inline constexpr int process_unconfined = 125;

// SIGTERM came: the process is stopping. It takes nothing new and
// finishes what it holds. The flag itself, for a read that is to give
// up once it is set (descriptor_read_unless).
const volatile std::sig_atomic_t& process_stop_flag();
bool process_stopping();

// Sets the stop flag, as SIGTERM's handler does: for the starter, which
// reads its signals from a signalfd instead.
void process_stop();

// SIGUSR1 came: the starter's word that a connection process has lived
// its time.
bool process_retiring();

// Catches SIGTERM (and, with retire, SIGUSR1) with handlers that set the
// flags, without SA_RESTART: a wait they interrupt ends, so that the
// flag is looked at.
void process_catch_signals(bool retire);

// In a child of the starter: it ends by death_signal when the starter
// does, and at once if the starter has ended already; its signal mask
// becomes mask, less SIGTERM, which is caught first, so that one sent
// since the fork stops the process rather than ends it.
void process_follow(pid_t starter, int death_signal, const sigset_t& mask);
