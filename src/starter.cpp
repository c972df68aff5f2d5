// The starter: the process the server started, on the FastCGI route. It
// keeps the listener and the pool's descriptors without ever reading one,
// forks the accepting process (again, should it be killed) and the
// connection processes, keeps GREET_SPARE_PROCESSES of them idle so that
// no connection waits for a fork, never more than GREET_MAX_PROCESSES,
// waits for them as they end and retires them by age. It times every
// request from what each process says of itself (pool_slots.h), and tells
// a process whose request has passed its deadline, or whose kept
// connection has waited long enough, with a signal that names the
// request. It has no filter, as it forks. It alone writes to standard
// error (log.h) and to the service manager (notify.h).
//
// SIGTERM stops it: it forks nothing more, passes the signal on, cuts
// what is still going after GREET_STOP_SECONDS and ends. SIGHUP reloads it: the
// program at the path it was started from takes its place, in this same
// process, on the same listener; its processes finish what they hold and
// end.
#include "starter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accepting.h"
#include "confine.h"
#include "connection.h"
#include "handover.h"
#include "log.h"
#include "notify.h"
#include "pool_slots.h"
#include "process.h"
#include "settings.h"

// POSIX leaves this declaration to the program.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// How often the starter looks at what its processes say, while any of
// them holds a connection.
constexpr std::int64_t tick_ms = 250;
// How long a kept connection waits in a connection process between two
// requests before it goes back to the accepting process: long enough that
// a busy connection keeps its process.
constexpr std::int64_t wait_in_process_ms = 1000;
// Lines about an event that repeats come at most this often.
constexpr std::int64_t repeat_line_ms = 60000;
// The status the service manager shows changes at most this often.
constexpr std::int64_t status_ms = 1000;

// The starter's record of one connection process, and of what it has
// seen the process say of itself.
struct pool_slot {
    pid_t pid;                   // 0: a free slot
    std::int64_t born;           // when it was forked, in milliseconds
    bool retired;                // it has been asked to end
    slot_phase phase;            // its phase, as last seen
    std::uint32_t requests;      // its requests begun, as last seen
    std::int64_t request_since;  // when the starter first saw that count
    std::int64_t phase_since;    // when it first saw that phase with it
};

// The starter's record of its children. The slots are in memory of their
// own that no child inherits, so that they add nothing to a connection
// process's size.
struct pool_state {
    settings in_force;             // the settings
    pool_slot* slots;              // GREET_MAX_PROCESSES of them
    char** argv;                   // to run again on a reload
    std::int64_t accepting_born;   // when the accepting process was forked
    std::int64_t stop_began;       // when SIGTERM came
    std::int64_t signalled;        // when deadlines were last looked at
    std::uint64_t reached;         // how often every process was busy at the bound
    std::uint64_t reached_unsaid;  // of those, since the last line about it
    std::int64_t reached_said;     // when that line came (0: never)
    std::int64_t refused_said;     // when the last line about refused peers came
    std::int64_t status_sent;      // when the status last went
    sigset_t mask;                 // the signal mask the process came with
    int live;                      // connection processes not yet waited for
    int idle;                      // of them idle, as they say
    pid_t accepting;               // the accepting process (0: none)
    int stop_step;                 // what of the stop's steps is done
    std::uint32_t refused_seen;    // peers refused, as the accepting process says
    std::uint32_t refused_unsaid;  // of them, since the last line about it
    bool previous;                 // a reload left the previous program's taking end in place
    pid_t* told;                   // the previous program's processes, told of the reload
    int told_count;                // of them not yet waited for
    int told_room;
    std::int64_t told_at;          // when they were last told
    bool stopping;                 // SIGTERM came: fork nothing, end with the children
    bool at_bound;                 // every process there may be is busy
    std::array<char, 160> status;  // the status last sent
};

pool_state pool;

bool pool_open();
void say_started(bool lowered);
bool start_accepting();
pid_t start_connection_process(int argc, char** argv, char** envp);
void pool_look(std::int64_t now);
bool pool_wait(int timeout);
void pool_reload();
void signal_previous();
void tell_previous(pid_t pid);
[[noreturn]] void pool_finish();
std::int64_t now_ms();

}  // namespace

void starter_main(int argc, char** argv, char** envp)
{
    pool.argv = argv;
    bool lowered = false;
    if (!settings_read(pool.in_force, lowered))
        std::exit(2);
    if (!pool_open() || !start_accepting()) {
        log_begin();
        log_text("cannot start: ");
        log_text(std::strerror(errno));
        log_end();
        std::exit(1);
    }
    say_started(lowered);
    notify_send("READY=1");
    const int most = static_cast<int>(setting_value(pool.in_force, setting::most_processes));
    const int spare = static_cast<int>(setting_value(pool.in_force, setting::spare_processes));
    for (;;) {
        if (pool.stopping)
            pool_finish();
        pool_look(now_ms());
        bool short_of_processes = false;
        while (pool.live < most && pool.idle < spare) {
            short_of_processes = start_connection_process(argc, argv, envp) < 0;
            if (short_of_processes)
                break;
            ++pool.idle;
        }
        // While a process holds a connection, its deadlines are looked at
        // each tick; else each second (ages, a fork that failed for a
        // limit on processes, what the accepting process says).
        const int timeout
            = pool.idle < pool.live && !short_of_processes ? static_cast<int>(tick_ms) : 1000;
        if (!pool_wait(timeout) && !pool.stopping)
            std::exit(1);
    }
}

namespace {

// Milliseconds on the monotonic clock, by the system call itself: the C
// library's clock_gettime reads the vDSO's pages, and every connection
// process would inherit them and count them in its size.
std::int64_t now_ms()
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
    return now.seconds * 1000 + now.nanoseconds / 1000000;
}

// ---- Lines -------------------------------------------------------------------

void log_seconds(std::int64_t ms)
{
    log_number(static_cast<std::uint64_t>(ms / 1000));
    log_text(".");
    log_number(static_cast<std::uint64_t>(ms % 1000 / 100));
    log_text(" s");
}

void log_setting(setting s, std::string_view after)
{
    log_number(setting_value(pool.in_force, s));
    log_text(after);
}

void say_started(bool lowered)
{
    log_begin();
    log_text("started: ");
    log_setting(setting::most_processes, " processes at most, ");
    log_setting(setting::spare_processes, " spare; deadlines ");
    log_setting(setting::first_record, " s (first record), ");
    log_setting(setting::request, " s (request); ");
    log_setting(setting::most_waiting, " may wait ");
    log_setting(setting::idle, " s; retired after ");
    log_setting(setting::retire_connections, " connections or ");
    log_setting(setting::retire_seconds, " s; a stop takes ");
    log_setting(setting::stop, " s");
    if (lowered)
        log_text(" (lowered to what the system allows)");
    log_end();
}

// The signals a process of greet's may end by, by name.
struct signal_name {
    int number;
    std::string_view name;
};
constexpr std::array<signal_name, 15> signal_names {{
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"},
    {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},
    {SIGSEGV, "SIGSEGV"},
    {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGSYS, "SIGSYS, a call its filter forbids"},
}};

void say_killed(std::string_view what, pid_t pid, int signal, std::int64_t lived)
{
    log_begin();
    log_text(what);
    log_text(" ");
    log_number(static_cast<std::uint64_t>(pid));
    log_text(" ended by signal ");
    log_number(static_cast<std::uint64_t>(signal));
    for (const signal_name& s : signal_names) {
        if (s.number == signal) {
            log_text(" (");
            log_text(s.name);
            log_text(")");
        }
    }
    log_text(" after ");
    log_seconds(lived);
    log_end();
}

// An address as the accepting process gives it: IPv4-mapped ones in
// IPv4's dotted form, others as IPv6's eight groups, without shortening.
void log_address(const std::array<unsigned char, 16>& a)
{
    constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), a.begin())) {
        for (std::size_t i = 12; i < 16; ++i) {
            log_number(a[i]);
            if (i < 15)
                log_text(".");
        }
        return;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; i += 2) {
        const unsigned group = static_cast<unsigned>(a[i]) << 8U | a[i + 1];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = group >> static_cast<unsigned>(shift) & 0xFU;
            if (digit != 0 || started || shift == 0) {
                log_text(std::string_view(&hex[digit], 1));
                started = true;
            }
        }
        if (i < 14)
            log_text(":");
    }
}

// Lines about the bound and about refused peers, at most once a minute,
// each saying how often it came since the last.
void say_repeats(std::int64_t now, const accepting_word& word)
{
    if (pool.reached_unsaid > 0
        && (pool.reached_said == 0 || now - pool.reached_said >= repeat_line_ms)) {
        log_begin();
        log_text("bound reached: all ");
        log_setting(setting::most_processes, " processes are busy, new connections wait");
        if (pool.reached_said != 0) {
            log_text(" (");
            log_number(pool.reached_unsaid);
            log_text(" times since the last line)");
        }
        log_end();
        pool.reached_said = now;
        pool.reached_unsaid = 0;
    }
    if (word.refused != pool.refused_seen) {
        pool.refused_unsaid += word.refused - pool.refused_seen;
        pool.refused_seen = word.refused;
    }
    if (pool.refused_unsaid > 0
        && (pool.refused_said == 0 || now - pool.refused_said >= repeat_line_ms)) {
        log_begin();
        log_text("refused ");
        log_address(word.last_refused);
        log_text(": not in FCGI_WEB_SERVER_ADDRS");
        if (pool.refused_unsaid > 1 || pool.refused_said != 0) {
            log_text(" (");
            log_number(pool.refused_unsaid);
            log_text(" refused since the last line)");
        }
        log_end();
        pool.refused_said = now;
        pool.refused_unsaid = 0;
    }
}

// The pool's state for the service manager, when it has changed.
void send_status(std::int64_t now, const accepting_word& word)
{
    if (now - pool.status_sent < status_ms)
        return;
    std::array<char, 160> status {};
    const auto put = [&](std::size_t at, std::string_view text) {
        const std::size_t n = std::min(text.size(), status.size() - 1 - at);
        std::copy_n(text.data(), n, status.data() + at);
        return at + n;
    };
    const auto put_number = [&](std::size_t at, std::uint64_t n) {
        std::array<char, 20> digits {};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10U);
            n /= 10U;
        } while (n != 0);
        while (count > 0 && at < status.size() - 1)
            status[at++] = digits[--count];
        return at;
    };
    std::size_t at = put(0, "STATUS=");
    at = put_number(at, static_cast<std::uint64_t>(pool.live - pool.idle));
    at = put(at, " busy, ");
    at = put_number(at, static_cast<std::uint64_t>(pool.idle));
    at = put(at, " idle, ");
    at = put_number(at, word.waiting);
    at = put(at, " waiting; bound ");
    at = put_number(at, setting_value(pool.in_force, setting::most_processes));
    at = put(at, ", reached ");
    at = put_number(at, pool.reached);
    at = put(at, " times");
    if (std::equal(
            status.begin(), status.begin() + static_cast<std::ptrdiff_t>(at), pool.status.begin())
        && pool.status[at] == '\0')
        return;
    pool.status = status;
    pool.status_sent = now;
    notify_send({status.data(), at});
}

// ---- The pool ----------------------------------------------------------------

// The starter's descriptors at their numbers, the signalfd, the shared
// pages and the slots; false when one cannot be made. Then the starter's
// own confinement: no files written, no core, no new privileges.
bool pool_open()
{
    // Children are waited for, so they must not be reaped unseen, whatever
    // the server left SIGCHLD as.
    struct sigaction reap { };
    reap.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &reap, nullptr);
    // A program a reload ran has the previous one's taking end at its
    // place; any other process has nothing there it should keep.
    const char* reloaded = std::getenv("GREET_RELOADED");
    int type = 0;
    socklen_t size = sizeof type;
    pool.previous = reloaded != nullptr
        && getsockopt(handover_reloaded_fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0
        && type == SOCK_SEQPACKET;
    if (!pool.previous)
        close(handover_reloaded_fd);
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
    // A child's end, and the signals that stop and reload the pool, all
    // read from the signalfd, so that one that comes just before the
    // starter waits is not missed. The mask its children come back to is
    // the one it came with, less these (a reloaded program comes with them
    // still blocked). The signalfd goes to its place by dup2 alone: an
    // emulator such as qemu-user follows a signalfd through dup2, to give
    // its reads in the program's byte order, but not through fcntl.
    sigset_t caught {};
    sigemptyset(&caught);
    for (const int signal : {SIGCHLD, SIGTERM, SIGHUP})
        sigaddset(&caught, signal);
    sigprocmask(SIG_BLOCK, &caught, &pool.mask);
    for (const int signal : {SIGCHLD, SIGTERM, SIGHUP})
        sigdelset(&pool.mask, signal);
    const int signals = signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        return false;
    handover_place(signals, handover_exits_fd);
    notify_open(handover_notify_fd);
    const int most = static_cast<int>(setting_value(pool.in_force, setting::most_processes));
    const std::size_t slots_size = sizeof(pool_slot) * static_cast<std::size_t>(most);
    void* slots
        = mmap(nullptr, slots_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!slots_open(most) || slots == MAP_FAILED)
        return false;
    madvise(slots, slots_size, MADV_DONTFORK);
    pool.slots = static_cast<pool_slot*>(slots);
    for (int i = 0; i < most; ++i)
        new (&pool.slots[i]) pool_slot {};
    const std::uint64_t descriptors
        = setting_value(pool.in_force, setting::most_waiting) + settings_spare_descriptors;
    // Told before the limit on descriptors leaves none to read the list,
    // and remembered, to be told again.
    if (pool.previous) {
        pool.told_room = most + 2;
        void* told = mmap(nullptr, sizeof(pid_t) * static_cast<std::size_t>(pool.told_room),
            PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (told == MAP_FAILED)
            return false;
        pool.told = static_cast<pid_t*>(told);
        signal_previous();
        pool.told_at = now_ms();
    }
    return confine_enter(confine_role::starter, descriptors) != confine_result::failed;
}

// Forks the accepting process; false when it cannot.
bool start_accepting()
{
    const pid_t starter = getpid();
    const pid_t child = fork();
    if (child == 0)
        accepting_main(starter, pool.mask, pool.previous);
    pool.accepting = child > 0 ? child : 0;
    pool.accepting_born = now_ms();
    return child > 0;
}

// Sends signal to every child still running.
void pool_signal(int signal)
{
    if (pool.accepting != 0)
        kill(pool.accepting, signal);
    for (int i = 0; i < pool.told_count; ++i)
        kill(pool.told[i], signal);
    const auto most
        = static_cast<std::size_t>(setting_value(pool.in_force, setting::most_processes));
    for (std::size_t i = 0; i < most; ++i) {
        if (pool.slots[i].pid != 0)
            kill(pool.slots[i].pid, signal);
    }
}

// SIGTERM has come: nothing more is forked, and the pair ends once the
// accepting process has gone and its last connection has been taken.
void pool_stop()
{
    if (pool.stopping)
        return;
    pool.stopping = true;
    pool.stop_began = now_ms();
    notify_send("STOPPING=1");
    log_begin();
    log_text("stopping");
    log_end();
    close(handover_passing_fd);
    pool_signal(SIGTERM);
}

// Forks a connection process into a free slot: its id, or -1 when none
// could be made. In the new process it does not return.
pid_t start_connection_process(int argc, char** argv, char** envp)
{
    int slot = 0;
    while (pool.slots[slot].pid != 0)
        ++slot;
    slots_reset(slot);
    const connection_origin origin = {getpid(), slot, pool.mask};
    const pid_t child = fork();
    if (child == 0)
        connection_main(origin, argc, argv, envp);
    if (child < 0)
        return -1;
    const std::int64_t now = now_ms();
    pool.slots[slot] = {child, now, false, slot_phase::idle, 0, now, now};
    ++pool.live;
    return child;
}

// A child has ended: false when it was the accepting process and no new
// one can be made, or it ended by itself (the listener accepts no more).
// One of a program before a reload is nothing of this one's.
bool pool_reap(pid_t waited, int status, std::int64_t now)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == process_unconfined) {
        log_begin();
        log_text("a process could not confine itself: the FastCGI route ends");
        log_end();
        std::exit(1);
    }
    // The stop's own signals end processes as meant.
    const bool killed = WIFSIGNALED(status)
        && !(pool.stopping && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM));
    if (waited == pool.accepting) {
        pool.accepting = 0;
        if (killed)
            say_killed("accepting process", waited, WTERMSIG(status), now - pool.accepting_born);
        if (pool.stopping)
            return true;
        if (!WIFSIGNALED(status)
            && !(WIFEXITED(status) && WEXITSTATUS(status) == accepting_stopped))
            return false;
        // Killed: a new one, but not faster than once a second.
        if (now - pool.accepting_born < 1000)
            poll(nullptr, 0, 1000);
        return start_accepting();
    }
    for (int i = 0; i < pool.told_count; ++i) {
        if (pool.told[i] == waited) {
            pool.told[i] = pool.told[--pool.told_count];
            return true;
        }
    }
    const auto most
        = static_cast<std::size_t>(setting_value(pool.in_force, setting::most_processes));
    for (std::size_t i = 0; i < most; ++i) {
        pool_slot& slot = pool.slots[i];
        if (slot.pid != waited)
            continue;
        if (killed)
            say_killed("connection process", waited, WTERMSIG(status), now - slot.born);
        if (slot.phase == slot_phase::idle)
            --pool.idle;
        slot.pid = 0;
        --pool.live;
        break;
    }
    return true;
}

// Tells a process whose request has passed its deadline (a new
// connection's first request sooner), or whose kept connection has
// waited long enough between two requests; the signal names the request,
// so that one that comes after it is let be.
void remind(const pool_slot& slot, std::int64_t now, std::int64_t first_ms, std::int64_t request_ms)
{
    const sigval request = {static_cast<int>(slot.requests)};
    const std::int64_t running = now - slot.request_since;
    if (slot.phase == slot_phase::between) {
        if (now - slot.phase_since >= wait_in_process_ms)
            sigqueue(slot.pid, SIGUSR2, request);
    } else if (running >= request_ms || (slot.phase == slot_phase::first && running >= first_ms)) {
        sigqueue(slot.pid, SIGALRM, request);
    }
}

// Looks at what each process says: how many are idle, whose request has
// passed its deadline, whose kept connection has waited long enough;
// retires by age; and says what is to be said.
void pool_look(std::int64_t now)
{
    const settings& s = pool.in_force;
    const std::int64_t first_ms
        = static_cast<std::int64_t>(setting_value(s, setting::first_record)) * 1000;
    const std::int64_t request_ms
        = static_cast<std::int64_t>(setting_value(s, setting::request)) * 1000;
    const std::int64_t retire_ms
        = static_cast<std::int64_t>(setting_value(s, setting::retire_seconds)) * 1000;
    const bool signal_now = now - pool.signalled >= tick_ms;
    if (signal_now)
        pool.signalled = now;
    // The previous program's processes, told again each second until
    // they have ended: one may have had the signal between its look at
    // its flags and its wait, and would wait on.
    if (pool.told_count > 0 && now - pool.told_at >= 1000) {
        pool.told_at = now;
        for (int i = 0; i < pool.told_count; ++i)
            kill(pool.told[i], SIGHUP);
    }
    int idle = 0;
    const auto most = static_cast<std::size_t>(setting_value(s, setting::most_processes));
    for (std::size_t i = 0; i < most; ++i) {
        pool_slot& slot = pool.slots[i];
        if (slot.pid == 0)
            continue;
        const slot_word word = slots_word(static_cast<int>(i));
        if (word.requests != slot.requests) {
            slot.requests = word.requests;
            slot.request_since = now;
            slot.phase_since = now;
        }
        if (word.phase != slot.phase) {
            slot.phase = word.phase;
            slot.phase_since = now;
        }
        if (slot.phase == slot_phase::idle)
            ++idle;
        else if (signal_now)
            remind(slot, now, first_ms, request_ms);
        if (!slot.retired && now - slot.born >= retire_ms) {
            kill(slot.pid, SIGUSR1);
            slot.retired = true;
        }
    }
    pool.idle = idle;
    slots_hint_set(idle);
    const bool at_bound = idle == 0 && pool.live == static_cast<int>(most);
    if (at_bound && !pool.at_bound) {
        ++pool.reached;
        ++pool.reached_unsaid;
    }
    pool.at_bound = at_bound;
    const accepting_word word = slots_accepting();
    say_repeats(now, word);
    send_status(now, word);
}

// Waits for a word from a connection process, a child's end or a signal,
// or for timeout milliseconds (-1: for ever), and deals with it. False
// when the accepting process has ended for good, so that no connection
// will come.
bool pool_wait(int timeout)
{
    std::array<pollfd, 2> ready
        = {{{handover_woken_fd, POLLIN, 0}, {handover_exits_fd, POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR)
        return false;
    std::array<char, 64> drained {};
    while (read(handover_woken_fd, drained.data(), drained.size()) > 0) { }
    bool reload = false;
    signalfd_siginfo info {};
    while (read(handover_exits_fd, &info, sizeof info) > 0) {
        if (info.ssi_signo == SIGTERM)
            process_stop();
        if (info.ssi_signo == SIGHUP)
            reload = true;
    }
    if (process_stopping())
        pool_stop();
    else if (reload)
        pool_reload();
    const std::int64_t now = now_ms();
    for (;;) {
        int status = 0;
        const pid_t waited = waitpid(-1, &status, WNOHANG);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited <= 0)
            return true;
        if (!pool_reap(waited, status, now))
            return false;
    }
}

// The environment the process came with, and GREET_RELOADED=1 unless it
// is there: made once, in memory of its own (no allocator runs here).
char** reload_environment()
{
    static char** made = nullptr;
    if (made != nullptr)
        return made;
    static std::array<char, 17> word = {"GREET_RELOADED=1"};
    std::size_t count = 0;
    bool there = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count)
        there = there || std::strcmp(*e, word.data()) == 0;
    void* memory = mmap(nullptr, (count + 2) * sizeof(char*), PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    made = static_cast<char**>(memory);
    std::copy_n(environ, count, made);
    if (!there)
        made[count++] = word.data();
    made[count] = nullptr;
    return made;
}

// SIGHUP: the program at the path greet was started from takes this
// process's place, on the same listener, and tells this one's children,
// once it runs (signal_previous). Where the program cannot be run, greet
// says so and goes on as it was: nothing has been told.
void pool_reload()
{
    const char* path = pool.argv[0] != nullptr && std::strchr(pool.argv[0], '/') != nullptr
        ? pool.argv[0]
        : "/proc/self/exe";
    if (access(path, X_OK) != 0) {
        log_begin();
        log_text("not reloaded: cannot run ");
        log_text(path);
        log_text(": ");
        log_text(std::strerror(errno));
        log_end();
        return;
    }
    log_begin();
    log_text("reloading: ");
    log_text(path);
    log_end();
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::array<char, 64> reloading {};
    constexpr std::string_view head = "RELOADING=1\nMONOTONIC_USEC=";
    std::copy(head.begin(), head.end(), reloading.begin());
    std::size_t at = head.size();
    const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000U
        + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    std::array<char, 20> digits {};
    std::size_t count = 0;
    for (std::uint64_t n = usec; count == 0 || n != 0; n /= 10U)
        digits[count++] = static_cast<char>('0' + n % 10U);
    while (count > 0)
        reloading[at++] = digits[--count];
    notify_send({reloading.data(), at});
    // The taking end at its place for the new program, open across exec,
    // and a word in its environment that it is there; and room for the
    // descriptors its start needs.
    dup2(handover_taking_fd, handover_reloaded_fd);
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    char** const env = reload_environment();
    if (env != nullptr)
        execve(path, pool.argv, env);
    log_begin();
    log_text("not reloaded: ");
    log_text(std::strerror(errno));
    log_end();
    close(handover_reloaded_fd);
    limit.rlim_cur = handover_starter_fds;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Tells one of the previous program's processes, and remembers it to
// tell again (pool_look) and to wait for.
void tell_previous(pid_t pid)
{
    kill(pid, SIGHUP);
    if (pool.told_count < pool.told_room)
        pool.told[pool.told_count++] = pid;
}

// In a program a reload ran: every child this process has now is the
// previous program's, which it tells, with SIGHUP, that it has been
// replaced: the accepting process hands the connections that wait with it
// over, through the previous pair, whose taking end this program was
// given, and ends; each connection process finishes what it holds, within
// a request's deadline, and ends. Its children, as the kernel lists them.
void signal_previous()
{
    std::array<char, 64> path {};
    constexpr std::string_view head = "/proc/self/task/";
    std::copy(head.begin(), head.end(), path.begin());
    std::size_t at = head.size();
    std::array<char, 20> digits {};
    std::size_t count = 0;
    for (auto n = static_cast<unsigned>(getpid()); count == 0 || n != 0; n /= 10U)
        digits[count++] = static_cast<char>('0' + n % 10U);
    while (count > 0)
        path[at++] = digits[--count];
    constexpr std::string_view tail = "/children";
    std::copy(tail.begin(), tail.end(), path.begin() + static_cast<std::ptrdiff_t>(at));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the C library's own interface
    const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::array<char, 4096> text {};
    long pid = 0;
    for (;;) {
        const ssize_t n = read(fd, text.data(), text.size());
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = text[static_cast<std::size_t>(i)];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
            } else if (pid > 0) {
                tell_previous(static_cast<pid_t>(pid));
                pid = 0;
            }
        }
    }
    if (pid > 0)
        tell_previous(static_cast<pid_t>(pid));
    close(fd);
}

// A stopping starter's wait: SIGTERM again shortly after (a process may
// have been between its look at the flag and its wait), then once the
// stop has given GREET_STOP_SECONDS the connections still held are shut
// down, and a second later what is still running is killed; it ends when
// the last has ended.
void pool_finish()
{
    const std::int64_t stop_grace_ms
        = static_cast<std::int64_t>(setting_value(pool.in_force, setting::stop)) * 1000;
    while (pool.accepting != 0 || pool.live > 0 || pool.told_count > 0) {
        const std::int64_t since = now_ms() - pool.stop_began;
        if (pool.stop_step == 0 && since >= tick_ms) {
            pool_signal(SIGTERM);
            pool.stop_step = 1;
        } else if (pool.stop_step == 1 && since >= stop_grace_ms) {
            pool_signal(SIGALRM);
            pool.stop_step = 2;
        } else if (pool.stop_step == 2 && since >= stop_grace_ms + 1000) {
            pool_signal(SIGKILL);
            pool.stop_step = 3;
        }
        pool_wait(static_cast<int>(tick_ms / 2));
    }
    log_begin();
    log_text("stopped");
    log_end();
    std::exit(0);
}

}  // namespace
