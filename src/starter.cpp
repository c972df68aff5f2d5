// The starter: the process the server started, on the FastCGI route. It
// keeps the listener and the pool's descriptors without ever reading one,
// forks the accepting process (again, should it be killed) and the
// connection processes, keeps pool_spare_processes of them idle so that no
// connection waits for a fork, never more than pool_most_processes in all,
// waits for them as they end and retires them by age. It has no filter,
// as it forks. SIGTERM stops it: it forks nothing more, passes the signal
// on and ends once its children have.
#include "starter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accepting.h"
#include "confine.h"
#include "connection.h"
#include "handover.h"
#include "pool_bounds.h"
#include "pool_idle.h"
#include "process.h"

namespace {

// The starter's record of one connection process.
struct pool_slot {
    pid_t pid;          // 0: a free slot
    std::int64_t born;  // when it was forked, in seconds
    bool retired;       // it has been asked to end
};

using pool_slots = std::array<pool_slot, pool_most_processes>;

// The starter's record of its children. The slots are in memory of their
// own that no child inherits, so that they add nothing to a connection
// process's size.
struct pool_state {
    pool_slots* slots;
    int live;                     // connection processes not yet waited for
    pid_t accepting;              // the accepting process (0: none)
    std::int64_t accepting_born;  // when it was forked, in seconds
    sigset_t mask;                // the signal mask the process came with
    bool stopping;                // SIGTERM came: fork nothing, end with the children
    std::int64_t stop_began;      // when it came, in seconds
};

pool_state pool;

bool pool_open();
bool start_accepting();
pid_t start_connection_process(int argc, char** argv, char** envp);
bool pool_wait(bool short_of_processes);
[[noreturn]] void pool_finish();

}  // namespace

void starter_main(int argc, char** argv, char** envp)
{
    if (!pool_open() || !start_accepting())
        std::exit(1);
    for (;;) {
        if (pool.stopping)
            pool_finish();
        bool short_of_processes = false;
        while (pool.live < pool_most_processes && pool_idle_count() < pool_spare_processes) {
            short_of_processes = start_connection_process(argc, argv, envp) < 0;
            if (short_of_processes)
                break;
        }
        if (!pool_wait(short_of_processes) && !pool.stopping)
            std::exit(1);
    }
}

namespace {

// Seconds on the monotonic clock, by the system call itself: the C
// library's clock_gettime reads the vDSO's pages, and every connection
// process would inherit them and count them in its size.
std::int64_t now_seconds()
{
    // The kernel's 64-bit timespec, which both calls fill.
    struct {
        std::int64_t seconds;
        std::int64_t nanoseconds;
    } now {};
#ifdef SYS_clock_gettime64
    syscall(
        SYS_clock_gettime64, CLOCK_MONOTONIC, &now);  // NOLINT(cppcoreguidelines-pro-type-vararg)
#else
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);  // NOLINT(cppcoreguidelines-pro-type-vararg)
#endif
    return now.seconds;
}

// Says why the route cannot go on, in one line on standard error, and
// ends it: its children end with it.
[[noreturn]] void pool_fail(std::string_view why)
{
    constexpr std::string_view name = "greet: ";
    std::array<char, 128> line {};
    const std::size_t size = std::min(why.size(), line.size() - name.size() - 1);
    std::copy_n(name.data(), name.size(), line.data());
    std::copy_n(why.data(), size, line.data() + name.size());
    line[name.size() + size] = '\n';
    (void)!write(STDERR_FILENO, line.data(), name.size() + size + 1);
    std::exit(1);
}

// The starter's descriptors at their numbers, the signalfd, the idle
// count and the slots; false when one cannot be made. Then the starter's
// own confinement: no files written, no core, no new privileges.
bool pool_open()
{
    // Children are waited for, so they must not be reaped unseen, whatever
    // the server left SIGCHLD as.
    struct sigaction reap { };
    reap.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &reap, nullptr);
    std::array<int, 2> pair {};
    std::array<int, 2> pipe_ends {};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0
        || pipe2(pipe_ends.data(), O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    // Above every number they go to first, so that none lands on another.
    const std::array<int, 4> made = {pair[0], pipe_ends[1], pair[1], pipe_ends[0]};
    constexpr std::array<int, 4> numbers
        = {handover_taking_fd, handover_waking_fd, handover_passing_fd, handover_woken_fd};
    std::array<int, 4> high {};
    for (std::size_t i = 0; i < made.size(); ++i) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the C library's own interface
        high[i] = fcntl(made[i], F_DUPFD_CLOEXEC, handover_starter_fds);
        close(made[i]);
        if (high[i] < 0)
            return false;
    }
    for (std::size_t i = 0; i < high.size(); ++i)
        handover_place(high[i], numbers[i]);
    // A child's end and SIGTERM, both read from the signalfd, so that one
    // that comes just before the starter waits is not missed. The signalfd
    // goes to its place by dup2 alone: an emulator such as qemu-user
    // follows a signalfd through dup2, to give its reads in the program's
    // byte order, but not through fcntl.
    sigset_t exits {};
    sigemptyset(&exits);
    sigaddset(&exits, SIGCHLD);
    sigaddset(&exits, SIGTERM);
    sigprocmask(SIG_BLOCK, &exits, &pool.mask);
    const int signals = signalfd(-1, &exits, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        return false;
    handover_place(signals, handover_exits_fd);
    void* slots = mmap(
        nullptr, sizeof(pool_slots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!pool_idle_open() || slots == MAP_FAILED)
        return false;
    madvise(slots, sizeof(pool_slots), MADV_DONTFORK);
    pool.slots = new (slots) pool_slots {};
    return confine_enter(confine_role::starter) != confine_result::failed;
}

// Forks the accepting process; false when it cannot.
bool start_accepting()
{
    const pid_t starter = getpid();
    const pid_t child = fork();
    if (child == 0)
        accepting_main(starter, pool.mask);
    pool.accepting = child > 0 ? child : 0;
    pool.accepting_born = now_seconds();
    return child > 0;
}

// Sends signal to every child still running.
void pool_signal(int signal)
{
    if (pool.accepting != 0)
        kill(pool.accepting, signal);
    for (const pool_slot& slot : *pool.slots) {
        if (slot.pid != 0)
            kill(slot.pid, signal);
    }
}

// SIGTERM has come: nothing more is forked, and the pair ends once the
// accepting process has gone and its last connection has been taken.
void pool_stop()
{
    if (pool.stopping)
        return;
    pool.stopping = true;
    pool.stop_began = now_seconds();
    close(handover_passing_fd);
    pool_signal(SIGTERM);
}

// Forks a connection process into a free slot: its id, or -1 when none
// could be made. In the new process it does not return.
pid_t start_connection_process(int argc, char** argv, char** envp)
{
    pool_slots& slots = *pool.slots;
    int slot = 0;
    while (slots[static_cast<std::size_t>(slot)].pid != 0)
        ++slot;
    // Idle from the start: the starter counts it before it runs.
    pool_idle_enter(slot);
    const connection_origin origin = {getpid(), slot, pool.mask};
    const pid_t child = fork();
    if (child == 0)
        connection_main(origin, argc, argv, envp);
    if (child < 0) {
        pool_idle_leave(slot);
        return -1;
    }
    slots[static_cast<std::size_t>(slot)] = {child, now_seconds(), false};
    ++pool.live;
    return child;
}

// A child has ended: false when it was the accepting process and no new
// one can be made, or it ended by itself (the listener accepts no more).
bool pool_reap(pid_t waited, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == process_unconfined)
        pool_fail("a process could not confine itself: the FastCGI route ends");
    if (waited == pool.accepting) {
        pool.accepting = 0;
        if (pool.stopping)
            return true;
        if (!WIFSIGNALED(status)
            && !(WIFEXITED(status) && WEXITSTATUS(status) == accepting_stopped))
            return false;
        // Killed: a new one, but not faster than once a second.
        if (now_seconds() - pool.accepting_born < 1)
            poll(nullptr, 0, 1000);
        return start_accepting();
    }
    pool_slots& slots = *pool.slots;
    for (std::size_t at = 0; at < slots.size(); ++at) {
        if (slots[at].pid != waited)
            continue;
        // One that ended while idle (killed from outside) is idle no more.
        pool_idle_leave(static_cast<int>(at));
        slots[at].pid = 0;
        --pool.live;
        break;
    }
    return true;
}

// Asks each connection process that has lived its time to end, and
// returns how many milliseconds until the next one has (-1: none).
int pool_retire()
{
    const std::int64_t now = now_seconds();
    std::int64_t next = -1;
    for (pool_slot& slot : *pool.slots) {
        if (slot.pid == 0 || slot.retired)
            continue;
        const std::int64_t left = slot.born + pool_retire_seconds - now;
        if (left <= 0) {
            kill(slot.pid, SIGUSR1);
            slot.retired = true;
        } else if (next < 0 || left < next) {
            next = left;
        }
    }
    return next < 0 ? -1 : static_cast<int>(next * 1000);
}

// Waits for a word from a connection process, a child's end or the next
// retirement (or a second, when the last fork failed), and deals with it.
// False when the accepting process has ended for good, so that no
// connection will come.
bool pool_wait(bool short_of_processes)
{
    int timeout = pool.stopping ? 1000 : pool_retire();
    // A fork that failed (a limit on processes) is tried again within a
    // second.
    if (short_of_processes && (timeout < 0 || timeout > 1000))
        timeout = 1000;
    std::array<pollfd, 2> ready
        = {{{handover_woken_fd, POLLIN, 0}, {handover_exits_fd, POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR)
        return false;
    std::array<char, 64> drained {};
    while (read(handover_woken_fd, drained.data(), drained.size()) > 0) { }
    signalfd_siginfo exit_info {};
    while (read(handover_exits_fd, &exit_info, sizeof exit_info) > 0) {
        if (exit_info.ssi_signo == SIGTERM)
            process_stop();
    }
    if (process_stopping())
        pool_stop();
    for (;;) {
        int status = 0;
        const pid_t waited = waitpid(-1, &status, WNOHANG);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited <= 0)
            return true;
        if (!pool_reap(waited, status))
            return false;
    }
}

// A stopping starter's wait: SIGTERM again, twice, a second apart, to
// the children still running (no more: each one interrupts a read or a
// write on a connection, which then waits its whole time-out again),
// SIGKILL once they have had pool_stop_seconds; it ends the process when
// the last has ended.
void pool_finish()
{
    std::int64_t sent = pool.stop_began;
    int repeats = 2;
    while (pool.accepting != 0 || pool.live > 0) {
        const std::int64_t now = now_seconds();
        if (now - pool.stop_began >= pool_stop_seconds) {
            pool_signal(SIGKILL);
        } else if (repeats > 0 && now > sent) {
            pool_signal(SIGTERM);
            sent = now;
            --repeats;
        }
        pool_wait(false);
    }
    std::exit(0);
}

}  // namespace
