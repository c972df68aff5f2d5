// The FastCGI route's processes, on POSIX systems: standard input is a
// listening socket (Unix or TCP), and each connection it accepts is
// served by a connection process, which serves one connection at a time
// and one after another.
//
// Three kinds of process, each allowed what its job needs, and why:
// - The process the server started (the starter) keeps the listener and
//   the pool's descriptors without ever reading one: it forks the
//   accepting process (again, should it be killed) and the connection
//   processes, keeps spare_processes of them idle so that no connection
//   waits for a fork, never more than fastcgi_connection_bound in all, waits for
//   them as they end and retires them by age. It has no filter, as it
//   forks.
// - The accepting process accepts, checks a TCP peer against
//   FCGI_WEB_SERVER_ADDRS, sets the connection's time-outs, puts it into
//   the hand-over socket pair (a descriptor passed as SCM_RIGHTS) and
//   closes its copy. It never reads a byte of a request. On Linux a
//   seccomp filter holds it to accept, poll (for a listener handed over
//   non-blocking), setsockopt, sendmsg, close and exit.
// - A connection process waits on the pair's other end, which every idle
//   one shares (the kernel hands each connection to one of them), serves
//   the connection it takes until it ends, closes it and waits for the
//   next, up to a bound of connections or an age. Its descriptors are the
//   pair's end at 1, the pool's pipe at 2 and, while it serves, the
//   connection at 0; its limit on descriptors is those three, so while it
//   holds a connection any descriptor passed to it is dropped by the
//   kernel (MSG_CTRUNC): it cannot hold two. On Linux its filter checks
//   the descriptor each call names: read and write on 0, recvmsg on 1,
//   write on 2 (one byte asking for more processes), close on 0, exit.
// Confined builds also give all three limits (no file written, no core
// dumped) and no_new_privs, so nothing they run can gain privileges. The
// accepting and connection processes end with the starter.
//
// SIGTERM stops the pool without losing a connection, whether it comes to
// every process at once (a service manager's stop) or to the starter
// alone (which passes it on): the accepting process accepts no more,
// passes on the connection it holds and ends, leaving the rest in the
// listener's queue for whatever listens next; the starter forks nothing
// more and closes its copy of the pair's passing end, so that once the
// accepting process has gone the pair ends after the last connection in
// it; a connection process finishes the request it serves, closes a kept
// connection rather than wait for another request on it, and takes
// connections from the pair until it ends. In each process the signal's
// handler only sets a flag; the starter sends SIGTERM twice more to those
// still running (one may have been between its look at the flag and its
// wait), ends once they all have, and kills what is left after a bound
// longer than a connection's time-out.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor.h"
#include "fastcgi.h"
#include "platform.h"
#include "platform_posix.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif
#if defined(__linux__) && defined(GREET_CONFINE)
#include <sys/resource.h>
#endif

namespace {

// More addresses than this in FCGI_WEB_SERVER_ADDRS are left out, and so
// refused: the list is fixed in size like everything else.
constexpr std::size_t most_addresses = 16;

struct peer_list {
    bool restricted;    // FCGI_WEB_SERVER_ADDRS is set: only these TCP peers
    std::size_t count;  // addresses in the list
    std::array<in6_addr, most_addresses> addresses;  // IPv4 ones IPv4-mapped
};

peer_list allowed;

// At most fastcgi_connection_bound connection processes: at the bound the
// next connection waits, in the socket pair and then in the listener's
// queue, until one ends: connections that never send anything, however
// many, hold no more processes than the bound, and the system keeps its
// room for others.
// A slot for each connection process there can be.
constexpr auto slot_count = static_cast<std::size_t>(fastcgi_connection_bound);

// Idle connection processes: one that takes a connection and leaves
// fewer than low_water idle asks the starter for more, which forks until
// spare_processes are idle. So the pool grows with the connections open
// at once, and a new connection finds a process waiting.
constexpr int spare_processes = 4;
constexpr int low_water = 2;

#ifdef GREET_FASTCGI_BRIEF
// The tests' build: bounds short enough to be seen.
constexpr int timeout_seconds = 1;
constexpr unsigned retire_connections = 3;
constexpr long retire_seconds = 3;
#else
// A read or write on a connection that waits this long ends it: a peer
// that sends nothing or stops reading releases its process, and a kept
// connection left idle is closed after longer than the servers keep one
// (nginx's keepalive_timeout and Apache's Timeout are 60 s).
constexpr int timeout_seconds = 75;
// A connection process ends after this many connections, or once it has
// lived this long and its connection ends, so that none lives for ever.
constexpr unsigned retire_connections = 100000;
constexpr long retire_seconds = 3600;
#endif

// A stopping starter kills the children still running after this long: a
// connection's reads and writes each wait timeout_seconds at most, so
// only a peer that keeps a request going past it is cut off; it is less
// than systemd's 90 s before it kills the service itself.
constexpr std::int64_t stop_seconds = timeout_seconds + 5;

// The accepting process's exit status when SIGTERM stopped it: a starter
// not stopping itself starts another, as for one that was killed.
constexpr int accepting_stopped = 3;

// The descriptors, by number, in the three kinds of process.
constexpr int listener_fd = 0;    // the starter's and the accepting process's
constexpr int connection_fd = 0;  // a connection process's, while it serves
constexpr int handover_fd = 1;    // the pair: the taking end; the passing end in
                                  // the accepting process
constexpr int wake_fd = 2;        // the pool's pipe, its writing end
constexpr int passing_fd = 3;     // the starter's: the pair's passing end,
constexpr int woken_fd = 4;       // the pipe's reading end,
constexpr int exits_fd = 5;       // and a signalfd that says a child has ended
constexpr int starter_fds = 6;

// What the starter and the connection processes share, in memory mapped
// before any of them is forked; each field is changed by atomic
// operations alone (the compiler's: the release's C++ library is headers
// alone, and <atomic> is not among those it can use).
struct pool_shared {
    int idle;                              // processes waiting
    std::array<bool, slot_count> waiting;  // each slot's process is
};

// Adds change to a shared count and returns the new value.
int shared_add(int& count, int change)
{
    return __atomic_add_fetch(&count, change, __ATOMIC_SEQ_CST);
}

int shared_load(const int& count)
{
    return __atomic_load_n(&count, __ATOMIC_SEQ_CST);
}

// Sets a slot's flag and returns what it was.
bool shared_exchange(bool& flag, bool value)
{
    return __atomic_exchange_n(&flag, value, __ATOMIC_SEQ_CST);
}

// The starter's record of one connection process.
struct pool_slot {
    pid_t pid;          // 0: a free slot
    std::int64_t born;  // when it was forked, in seconds
    bool retired;       // it has been asked to end
};

// The starter's record of its children. The slots are in memory of their
// own that no child inherits, so that they add nothing to a connection
// process's size.
struct pool_state {
    pool_shared* shared;
    std::array<pool_slot, slot_count>* slots;
    int live;                     // connection processes not yet waited for
    pid_t accepting;              // the accepting process (0: none)
    std::int64_t accepting_born;  // when it was forked, in seconds
    sigset_t blocked;             // the signal mask the process came with
    bool stopping;                // SIGTERM came: fork nothing, end with the children
    std::int64_t stop_began;      // when it came, in seconds
};

pool_state pool;

// A connection process's own record.
struct connection_state {
    int slot;         // its place in pool_shared::waiting
    unsigned served;  // connections taken so far
    bool serving;     // it holds a connection at connection_fd
};

connection_state connection;

// Set by SIGUSR1, the starter's word that this process has lived long
// enough: it ends once its connection does.
volatile std::sig_atomic_t retiring = 0;

in6_addr mapped(in_addr v4)
{
    in6_addr address {};
    address.s6_addr[10] = 0xFF;
    address.s6_addr[11] = 0xFF;
    std::memcpy(&address.s6_addr[12], &v4, sizeof v4);
    return address;
}

void add_address(std::string_view text)
{
    std::array<char, INET6_ADDRSTRLEN> copy {};
    if (text.empty() || text.size() >= copy.size() || allowed.count == most_addresses)
        return;
    std::memcpy(copy.data(), text.data(), text.size());
    in_addr v4 {};
    in6_addr v6 {};
    if (inet_pton(AF_INET, copy.data(), &v4) == 1)
        allowed.addresses[allowed.count++] = mapped(v4);
    else if (inet_pton(AF_INET6, copy.data(), &v6) == 1)
        allowed.addresses[allowed.count++] = v6;
}

// FCGI_WEB_SERVER_ADDRS: addresses separated by commas, spaces around
// them allowed. Set but naming no valid address, it admits no TCP peer.
void read_allowed_peers()
{
    const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS");
    if (list == nullptr)
        return;
    allowed.restricted = true;
    // By pointers: the release's C++ library is headers alone, and the
    // checked forms of string_view would need its exceptions.
    const char* at = list;
    for (;;) {
        while (*at == ' ' || *at == '\t')
            ++at;
        const char* end = at;
        while (*end != '\0' && *end != ',')
            ++end;
        const char* last = end;
        while (last != at && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        add_address({at, static_cast<std::size_t>(last - at)});
        if (*end == '\0')
            return;
        at = end + 1;
    }
}

// A peer over a Unix socket is whoever the socket file's permissions let
// in; the list is for TCP peers.
bool peer_allowed(const sockaddr_storage& peer)
{
    if (!allowed.restricted)
        return true;
    in6_addr address {};
    if (peer.ss_family == AF_INET) {
        sockaddr_in v4 {};
        std::memcpy(&v4, &peer, sizeof v4);
        address = mapped(v4.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 v6 {};
        std::memcpy(&v6, &peer, sizeof v6);
        address = v6.sin6_addr;
    } else {
        return true;
    }
    for (std::size_t i = 0; i < allowed.count; ++i) {
        if (std::memcmp(&allowed.addresses[i], &address, sizeof address) == 0)
            return true;
    }
    return false;
}

// Failures of accept that concern one connection, or pass: the next
// accept may succeed.
bool accept_may_retry(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT: return true;
    default: return false;
    }
}

// Seconds on the monotonic clock. On Linux by the system call itself: the
// C library's clock_gettime reads the vDSO's pages, and every connection
// process would inherit them and count them in its size.
std::int64_t now_seconds()
{
#ifdef __linux__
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
#else
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
#endif
}

// Moves fd to the number target, closing what was there.
void place(int fd, int target)
{
    if (fd == target)
        return;
    dup2(fd, target);
    close(fd);
}

#if defined(__linux__) && defined(GREET_CONFINE)
void set_limit(int resource, rlim_t value, rlim_t most)
{
    const rlimit limit = {value, most};
    setrlimit(resource, &limit);
}

// The accepting process's limit on descriptors is more than the two it
// holds and the one it accepts: for any user but root the kernel counts
// the descriptors a process has passed and no one has yet taken against
// the sender's limit, so with three it would wait for a connection
// process to take each connection before it could pass another (under
// Apache, with a connection per request as an ordinary user, a request
// took nearly twice as long). It can open nothing, and holds at most one
// connection of its own at a time.
constexpr rlim_t descriptors_accepting = 64;
// A connection process: the pair, the pipe and one connection.
constexpr rlim_t descriptors_connection = 3;

// What the accepting process may call. Some architectures reach the
// socket calls only through socketcall, and some C libraries use it
// where it exists; its arguments are in memory, where a filter cannot
// look, so this list names calls and not descriptors.
constexpr std::array accepting_calls = {
#ifdef SYS_accept
    posix_rule {SYS_accept, posix_any_fd},
#endif
    posix_rule {SYS_accept4, posix_any_fd},
// poll is ppoll on some architectures and in some C libraries.
#ifdef SYS_poll
    posix_rule {SYS_poll, posix_any_fd},
#endif
    posix_rule {SYS_ppoll, posix_any_fd},
    posix_rule {SYS_setsockopt, posix_any_fd},
    posix_rule {SYS_sendmsg, posix_any_fd},
#ifdef SYS_socketcall
    posix_rule {SYS_socketcall, posix_any_fd},
#endif
    posix_rule {SYS_close, posix_any_fd},
    posix_rule {SYS_exit, posix_any_fd},
    posix_rule {SYS_exit_group, posix_any_fd},
#ifdef SYS_rt_sigreturn
    posix_rule {SYS_rt_sigreturn, posix_any_fd},
#endif
#ifdef SYS_sigreturn
    posix_rule {SYS_sigreturn, posix_any_fd},
#endif
    posix_rule {SYS_restart_syscall, posix_any_fd},
};

// What a connection process may call, each on its one descriptor. It
// takes a connection with the recvmsg call itself (take_descriptor), not
// through socketcall, so that the descriptor can be checked.
constexpr std::array connection_calls = {
    posix_rule {SYS_read, connection_fd},
    posix_rule {SYS_write, connection_fd},
    posix_rule {SYS_write, wake_fd},
    posix_rule {SYS_recvmsg, handover_fd},
    posix_rule {SYS_close, connection_fd},
    posix_rule {SYS_exit, posix_any_fd},
#ifdef SYS_rt_sigreturn
    posix_rule {SYS_rt_sigreturn, posix_any_fd},
#endif
#ifdef SYS_sigreturn
    posix_rule {SYS_sigreturn, posix_any_fd},
#endif
};
#endif

void prepare()
{
    // Children are waited for, so they must not be reaped unseen, whatever
    // the server left SIGCHLD as.
    struct sigaction reap { };
    reap.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &reap, nullptr);
    read_allowed_peers();
#if defined(__linux__) && defined(GREET_CONFINE)
    set_limit(RLIMIT_FSIZE, 0, 0);
    set_limit(RLIMIT_CORE, 0, 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
#endif
}

// What the socket pair carries: one byte, and one descriptor beside it.
struct descriptor_message {
    char byte;
    iovec data;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control;
    msghdr header;
};

// Empties m and points its header at its own byte and room for a descriptor.
void descriptor_message_open(descriptor_message& m)
{
    m = descriptor_message {};
    m.data = {&m.byte, 1};
    m.header.msg_iov = &m.data;
    m.header.msg_iovlen = 1;
    m.header.msg_control = m.control.data();
    // socklen_t with musl, size_t with glibc.
    m.header.msg_controllen = static_cast<decltype(m.header.msg_controllen)>(m.control.size());
}

// Passes a descriptor into the socket pair. False when no process will
// take it any more.
bool pass_descriptor(int pair, int fd)
{
    descriptor_message m {};
    descriptor_message_open(m);
    msghdr& message = m.header;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        if (sendmsg(pair, &message, MSG_NOSIGNAL) == 1)
            return true;
        // Descriptors in flight count against the sender's limit on open
        // files for any user but root: wait a moment for a connection
        // process to take them, rather than drop the connection.
        if (errno == ETOOMANYREFS) {
            poll(nullptr, 0, 1);
            continue;
        }
        if (errno != EINTR)
            return errno != EPIPE && errno != ECONNRESET;
    }
}

// Takes a descriptor from the socket pair: -1 when none came (a signal, a
// descriptor the limit left no room for), -2 when the other end has gone.
int take_descriptor(int pair)
{
    descriptor_message m {};
    descriptor_message_open(m);
    msghdr& message = m.header;
#if defined(__linux__) && defined(SYS_recvmsg)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the call itself, see connection_calls
    const auto n = static_cast<ssize_t>(syscall(SYS_recvmsg, pair, &message, MSG_CMSG_CLOEXEC));
#else
    const ssize_t n = recvmsg(pair, &message, MSG_CMSG_CLOEXEC);
#endif
    if (n == 0 || (n < 0 && errno != EINTR))
        return -2;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (n < 0 || header == nullptr || header->cmsg_level != SOL_SOCKET
        || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// SIGTERM's handler in the accepting and connection processes (and in a
// starter without a signalfd): the bottom layer's flag, so that a
// connection's read between two requests gives up (descriptor.h).
void note_stopping(int /*signal*/)
{
    descriptor_stop();
}

// Catches signal with handler, without SA_RESTART: a wait it interrupts
// ends, so that the flag is looked at.
void catch_signal(int signal, void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigaction(signal, &action, nullptr);
}

// In a child of the starter: it ends by the signal when the starter does,
// and ends now if the starter has ended already. SIGTERM is caught before
// the mask the process came with comes back, and is never blocked, so
// that one sent since the fork stops the process rather than ends it.
void follow_starter(pid_t starter, int signal)
{
    catch_signal(SIGTERM, note_stopping);
#ifdef __linux__
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal), 0UL, 0UL, 0UL);
#endif
    if (getppid() != starter)
        _exit(0);
    sigset_t mask = pool.blocked;
    sigdelset(&mask, SIGTERM);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The accepting process's loop; it never returns.
[[noreturn]] void accept_connections(pid_t starter)
{
    follow_starter(starter, SIGKILL);
    place(passing_fd, handover_fd);
    close(wake_fd);
    close(woken_fd);
    close(exits_fd);
#if defined(__linux__) && defined(GREET_CONFINE)
    posix_close_from(2);
    set_limit(RLIMIT_NOFILE, descriptors_accepting, descriptors_accepting);
    // Where the kernel refuses the filter (or an emulator does), the
    // process runs on without it.
    posix_filter(accepting_calls.data(), accepting_calls.size());
#endif
    const timeval bound = {timeout_seconds, 0};
    for (;;) {
        // Stopped, it leaves what it has not accepted in the listener's
        // queue. One that comes between this look and the wait below is
        // seen when the starter sends SIGTERM again.
        if (descriptor_stopped())
            _exit(accepting_stopped);
        sockaddr_storage peer {};
        socklen_t size = sizeof peer;
        const int fd = accept(listener_fd, reinterpret_cast<sockaddr*>(&peer), &size);
        if (fd < 0) {
            if (accept_may_retry(errno))
                continue;
            // A listener handed over non-blocking (a socket unit's
            // NonBlocking=) has nothing waiting: wait for a connection
            // rather than end. Its flags are the server's too, so they
            // stay as they are.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd listening = {listener_fd, POLLIN, 0};
                poll(&listening, 1, -1);
                continue;
            }
            _exit(1);
        }
        // Set here, before any connection process has it: a peer that
        // sends nothing, or stops reading, releases its process.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // A refused peer sees the connection closed.
        const bool passed = !peer_allowed(peer) || pass_descriptor(handover_fd, fd);
        close(fd);
        if (!passed)
            _exit(0);
    }
}

void note_retiring(int /*signal*/)
{
    retiring = 1;
}

// In a new connection process: nothing of the starter's is left to it
// but the pair's taking end and the pipe.
void connection_process_open(pid_t starter, int slot)
{
    // SIGTERM rather than SIGKILL, which is all the same to a confined
    // process (it can neither catch nor block it), so that a profiler
    // running an unconfined one writes its counts.
    follow_starter(starter, SIGTERM);
    close(listener_fd);
    close(passing_fd);
    close(woken_fd);
    close(exits_fd);
    connection.slot = slot;
    // A wait for the next connection ends at once.
    catch_signal(SIGUSR1, note_retiring);
#if defined(__linux__) && defined(GREET_CONFINE)
    posix_close_from(3);
    set_limit(RLIMIT_NOFILE, descriptors_connection, descriptors_connection);
#endif
}

// The starter's descriptors, at their numbers; false when one cannot be
// made.
bool pool_open()
{
    std::array<int, 2> pair {};
    std::array<int, 2> pipe_ends {};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0
        || pipe2(pipe_ends.data(), O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    // Above every number they go to first, so that none lands on another.
    const std::array<int, 4> made = {pair[0], pipe_ends[1], pair[1], pipe_ends[0]};
    std::array<int, 4> high {};
    for (std::size_t i = 0; i < made.size(); ++i) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the C library's own interface
        high[i] = fcntl(made[i], F_DUPFD_CLOEXEC, starter_fds);
        close(made[i]);
        if (high[i] < 0)
            return false;
    }
    place(high[0], handover_fd);
    place(high[1], wake_fd);
    place(high[2], passing_fd);
    place(high[3], woken_fd);
    int exits = -1;
#ifdef __linux__
    // A child's end and SIGTERM, both read from the signalfd, so that one
    // that comes just before the starter waits is not missed.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigaddset(&child_ended, SIGTERM);
    sigprocmask(SIG_BLOCK, &child_ended, &pool.blocked);
    exits = signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
#else
    catch_signal(SIGTERM, note_stopping);
    sigprocmask(SIG_BLOCK, nullptr, &pool.blocked);
    // A pipe nothing is written to, so that the number is taken.
    std::array<int, 2> none {};
    if (pipe(none.data()) == 0) {
        close(none[1]);
        exits = none[0];
    }
#endif
    if (exits < 0)
        return false;
    place(exits, exits_fd);
    void* shared = mmap(
        nullptr, sizeof(pool_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    void* slots = mmap(
        nullptr, sizeof(*pool.slots), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || slots == MAP_FAILED)
        return false;
#ifdef MADV_DONTFORK
    madvise(slots, sizeof(*pool.slots), MADV_DONTFORK);
#endif
    pool.shared = new (shared) pool_shared {};
    pool.slots = new (slots) std::array<pool_slot, slot_count> {};
#if defined(__linux__) && defined(GREET_CONFINE)
    posix_close_from(starter_fds);
    // Its own six, and room for the accepting process's limit.
    set_limit(RLIMIT_NOFILE, starter_fds, descriptors_accepting);
#endif
    return true;
}

// Forks the accepting process; false when it cannot.
bool start_accepting()
{
    const pid_t starter = getpid();
    const pid_t child = fork();
    if (child == 0)
        accept_connections(starter);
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
    close(passing_fd);
    pool_signal(SIGTERM);
}

// Forks a connection process into a free slot: 0 in the new process, its
// id in the starter, -1 when none could be made.
pid_t start_connection_process()
{
    std::array<pool_slot, slot_count>& slots = *pool.slots;
    int slot = 0;
    while (slots[static_cast<std::size_t>(slot)].pid != 0)
        ++slot;
    const auto at = static_cast<std::size_t>(slot);
    // Idle from the start: the starter counts it before it runs.
    shared_exchange(pool.shared->waiting[at], true);
    shared_add(pool.shared->idle, 1);
    const pid_t starter = getpid();
    const pid_t child = fork();
    if (child == 0) {
        connection_process_open(starter, slot);
        return 0;
    }
    if (child < 0) {
        shared_exchange(pool.shared->waiting[at], false);
        shared_add(pool.shared->idle, -1);
        return -1;
    }
    slots[at] = {child, now_seconds(), false};
    ++pool.live;
    return child;
}

// A child has ended: false when it was the accepting process and no new
// one can be made, or it ended by itself (the listener accepts no more).
bool pool_reap(pid_t waited, int status)
{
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
    std::array<pool_slot, slot_count>& slots = *pool.slots;
    for (std::size_t at = 0; at < slots.size(); ++at) {
        if (slots[at].pid != waited)
            continue;
        // One that ended while idle (killed from outside) is idle no more.
        if (shared_exchange(pool.shared->waiting[at], false))
            shared_add(pool.shared->idle, -1);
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
        const std::int64_t left = slot.born + retire_seconds - now;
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
#ifndef __linux__
    // Without a signalfd, a child's end is seen within a second.
    short_of_processes = true;
#endif
    // A fork that failed (a limit on processes) is tried again within a
    // second.
    if (short_of_processes && (timeout < 0 || timeout > 1000))
        timeout = 1000;
    std::array<pollfd, 2> ready = {{{woken_fd, POLLIN, 0}, {exits_fd, POLLIN, 0}}};
    if (poll(ready.data(), ready.size(), timeout) < 0 && errno != EINTR)
        return false;
    std::array<char, 64> drained {};
    while (read(woken_fd, drained.data(), drained.size()) > 0) { }
#ifdef __linux__
    signalfd_siginfo exit_info {};
    while (read(exits_fd, &exit_info, sizeof exit_info) > 0) {
        if (exit_info.ssi_signo == SIGTERM)
            descriptor_stop();
    }
#endif
    if (descriptor_stopped())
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
// SIGKILL once they have had stop_seconds; it ends the process when the
// last has ended.
[[noreturn]] void pool_finish()
{
    std::int64_t sent = pool.stop_began;
    int repeats = 2;
    while (pool.accepting != 0 || pool.live > 0) {
        const std::int64_t now = now_seconds();
        if (now - pool.stop_began >= stop_seconds) {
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

bool platform_accept_connection()
{
    prepare();
    if (!pool_open() || !start_accepting())
        return false;
    for (;;) {
        if (pool.stopping)
            pool_finish();
        bool short_of_processes = false;
        while (pool.live < fastcgi_connection_bound
            && shared_load(pool.shared->idle) < spare_processes) {
            const pid_t child = start_connection_process();
            if (child == 0)
                return true;
            short_of_processes = child < 0;
            if (short_of_processes)
                break;
        }
        if (!pool_wait(short_of_processes) && !pool.stopping)
            return false;
    }
}

bool platform_confine_connection()
{
#if defined(__linux__) && defined(GREET_CONFINE)
    return posix_filter(connection_calls.data(), connection_calls.size());
#else
    return false;
#endif
}

bool platform_next_connection()
{
    pool_shared& shared = *pool.shared;
    const auto at = static_cast<std::size_t>(connection.slot);
    if (connection.serving) {
        close(connection_fd);
        connection.serving = false;
        // A stopping process takes what the pair holds, whatever its age.
        if (!descriptor_stopped() && (retiring != 0 || connection.served >= retire_connections))
            return false;
        shared_exchange(shared.waiting[at], true);
        shared_add(shared.idle, 1);
    }
    for (;;) {
        if (retiring != 0 && !descriptor_stopped()) {
            if (shared_exchange(shared.waiting[at], false))
                shared_add(shared.idle, -1);
            return false;
        }
        const int fd = take_descriptor(handover_fd);
        if (fd == -2) {
            if (shared_exchange(shared.waiting[at], false))
                shared_add(shared.idle, -1);
            return false;
        }
        if (fd < 0)
            continue;
        // The lowest free number, with 1 and 2 taken: always 0.
        if (fd != connection_fd)
            place(fd, connection_fd);
        shared_exchange(shared.waiting[at], false);
        if (shared_add(shared.idle, -1) < low_water) {
            const char more = '+';
            (void)!write(wake_fd, &more, 1);
        }
        connection.serving = true;
        ++connection.served;
        posix_enter_connection();
        return true;
    }
}

bool platform_connection_retiring()
{
    return retiring != 0 || descriptor_stopped();
}
