// The flags and the following of the starter: see process.h.
#include "process.h"

#include <initializer_list>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopping = 0;       // SIGTERM came
volatile std::sig_atomic_t retiring = 0;       // SIGUSR1 or SIGHUP came
volatile std::sig_atomic_t draining = 0;       // SIGHUP came
volatile std::sig_atomic_t wait_ends = 0;      // a wait between requests is to end
volatile std::sig_atomic_t drain_seconds = 0;  // a reload's time for what is held

void note_stopping(int /*signal*/, siginfo_t* /*info*/, void* /*context*/)
{
    stopping = 1;
    wait_ends = 1;
}

void note_retiring(int /*signal*/, siginfo_t* /*info*/, void* /*context*/)
{
    retiring = 1;
}

// Told again (the new program repeats it until the process has ended), the
// process keeps the deadline the first time set.
void note_draining(int /*signal*/, siginfo_t* /*info*/, void* /*context*/)
{
    const bool first = draining == 0;
    retiring = 1;
    draining = 1;
    wait_ends = 1;
    if (first && drain_seconds > 0) {
        const itimerval deadline = {{0, 0}, {drain_seconds, 0}};
        setitimer(ITIMER_REAL, &deadline, nullptr);
    }
}

}  // namespace

bool process_stopping()
{
    return stopping != 0;
}

void process_stop()
{
    stopping = 1;
    wait_ends = 1;
}

bool process_retiring()
{
    return retiring != 0;
}

bool process_draining()
{
    return draining != 0;
}

void process_time_drain(int seconds)
{
    drain_seconds = seconds;
}

void process_arm_timer(int milliseconds)
{
    const itimerval once
        = {{0, 0}, {milliseconds / 1000, suseconds_t {milliseconds % 1000} * 1000}};
    setitimer(ITIMER_REAL, &once, nullptr);
}

const volatile std::sig_atomic_t& process_wait_flag()
{
    return wait_ends;
}

void process_end_wait()
{
    wait_ends = 1;
}

void process_clear_wait()
{
    if (stopping == 0 && draining == 0)
        wait_ends = 0;
}

void process_catch(int signal, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action { };
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigaction(signal, &action, nullptr);
}

void process_catch_signals()
{
    process_catch(SIGTERM, note_stopping);
    process_catch(SIGUSR1, note_retiring);
    process_catch(SIGHUP, note_draining);
}

void process_follow(pid_t starter, int death_signal, const sigset_t& mask)
{
    process_catch_signals();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(death_signal), 0UL, 0UL, 0UL);
    if (getppid() != starter)
        _exit(0);
    sigset_t unblocked = mask;
    for (const int signal : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGALRM})
        sigdelset(&unblocked, signal);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}
