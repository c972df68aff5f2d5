// The flags and the following of the starter: see process.h.
#include "process.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopping = 0;  // SIGTERM came
volatile std::sig_atomic_t retiring = 0;  // SIGUSR1 came

void note_stopping(int /*signal*/)
{
    stopping = 1;
}

void note_retiring(int /*signal*/)
{
    retiring = 1;
}

void catch_signal(int signal, void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigaction(signal, &action, nullptr);
}

}  // namespace

const volatile std::sig_atomic_t& process_stop_flag()
{
    return stopping;
}

bool process_stopping()
{
    return stopping != 0;
}

void process_stop()
{
    stopping = 1;
}

bool process_retiring()
{
    return retiring != 0;
}

void process_catch_signals(bool retire)
{
    catch_signal(SIGTERM, note_stopping);
    if (retire)
        catch_signal(SIGUSR1, note_retiring);
}

void process_follow(pid_t starter, int death_signal, const sigset_t& mask)
{
    process_catch_signals(false);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(death_signal), 0UL, 0UL, 0UL);
    if (getppid() != starter)
        _exit(0);
    sigset_t unblocked = mask;
    sigdelset(&unblocked, SIGTERM);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}
