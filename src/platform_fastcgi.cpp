// The FastCGI route's processes, on POSIX systems: standard input is a
// listening socket (Unix or TCP), and each connection it accepts is
// served by a process of its own.
//
// Three kinds of process, each allowed what its job needs, and why:
// - The accepting process accepts, checks a TCP peer against
//   FCGI_WEB_SERVER_ADDRS, hands the connection on (a descriptor passed
//   over a socket pair) and closes its copy. It never reads a byte of a
//   request. On Linux a seccomp filter holds it to accept, poll (for a
//   listener handed over non-blocking), sendmsg, close and exit, for this
//   build's architecture alone.
// - The process the server started forks a connection's process for each
//   connection handed to it and closes its copy. It holds neither the
//   listener nor a filter: the kernel lets no process under a filter
//   enter strict mode, and filters are inherited, so the process that
//   forks the connections' processes must have none. It reads nothing
//   but the descriptors passed to it.
// - A connection's process has the connection at descriptor 0 and
//   nothing else open, and enters seccomp strict mode before it reads a
//   record (platform_confine): read and write on that socket, and exit.
//   Any other system call ends that process alone.
// Confined builds also give all three limits (descriptors: the few each
// needs; no file written, no core dumped) and no_new_privs, so nothing
// they run can gain privileges. The process that forks waits for its
// children as they end and serves at most fastcgi_connection_bound
// connections at once; the accepting process ends with the process that
// started it.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi.h"
#include "platform.h"
#include "platform_posix.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif
#if defined(__linux__) && defined(GREET_CONFINE)
#include <cstddef>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// At fastcgi_connection_bound the next connection waits, in the socket
// pair and then in the listener's queue, until one ends: connections that
// never send anything, however many, hold no more processes than the
// bound, and the system keeps its room for others.
struct children_state {
    int live;          // connections' processes not yet waited for
    int exits;         // a signalfd, readable once a child has ended; -1 when there is none
    sigset_t blocked;  // the signal mask the process came with
};

children_state children;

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

#if defined(__linux__) && defined(GREET_CONFINE)
void set_limit(int resource, rlim_t value)
{
    const rlimit limit = {value, value};
    setrlimit(resource, &limit);
}

// The limit on descriptors: three for the process started and each
// connection's (see prepare). The accepting process gets more: for any
// user but root the kernel counts the descriptors a process has sent and
// the other end has not yet taken against the sender's limit, so with
// three it would wait for the process started to take each connection
// before it could pass more (doc/fastcgi.md has what that cost). It can
// open nothing, and holds at most one connection of its own at a time.
constexpr rlim_t descriptors_each = 3;
constexpr rlim_t descriptors_accepting = 64;

// What the accepting process may call. Some architectures reach the
// socket calls only through socketcall, and some C libraries use it
// where it exists.
constexpr std::array allowed_calls = {
#ifdef SYS_accept
    SYS_accept,
#endif
    SYS_accept4,
// poll is ppoll on some architectures and in some C libraries.
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll,
    SYS_sendmsg,
#ifdef SYS_socketcall
    SYS_socketcall,
#endif
    SYS_close,
    SYS_exit,
    SYS_exit_group,
#ifdef SYS_rt_sigreturn
    SYS_rt_sigreturn,
#endif
#ifdef SYS_sigreturn
    SYS_sigreturn,
#endif
    SYS_restart_syscall,
};

// Anything else ends the process.
void filter_accepting_process()
{
    posix_filter(allowed_calls.data(), allowed_calls.size());
}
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
    // Descriptors 1 and 2 too: nothing is ever written to them in this
    // mode, and no connection's process may inherit them. Three remain
    // for each process: the listener and the socket pair's two ends; or a
    // socket pair's end, the signalfd and the descriptor passed; or the
    // connection. The limit set here is the accepting process's; the
    // process started lowers its own once it has forked that one.
    posix_close_from(1);
    set_limit(RLIMIT_NOFILE, descriptors_accepting);
    set_limit(RLIMIT_FSIZE, 0);
    set_limit(RLIMIT_CORE, 0);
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

// Passes a descriptor over the socket pair. False when the other end has
// gone.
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
        // files (descriptors_accepting) for any user but root: wait a
        // moment for the other end to take them, rather than drop the
        // connection.
        if (errno == ETOOMANYREFS) {
            poll(nullptr, 0, 1);
            continue;
        }
        if (errno != EINTR)
            return errno != EPIPE && errno != ECONNRESET;
    }
}

// Takes a descriptor from the socket pair: -1 when there was none, -2
// when the other end has gone.
int take_descriptor(int pair)
{
    descriptor_message m {};
    descriptor_message_open(m);
    msghdr& message = m.header;
    const ssize_t n = recvmsg(pair, &message, MSG_CMSG_CLOEXEC);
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

// The accepting process's loop; it never returns.
[[noreturn]] void accept_connections(int pair, pid_t starter)
{
#ifdef __linux__
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
#endif
    if (getppid() != starter)
        _exit(0);
#if defined(__linux__) && defined(GREET_CONFINE)
    // Where the kernel refuses the filter (or an emulator does), the
    // process runs on without it, as a connection's process runs on
    // outside strict mode.
    filter_accepting_process();
#endif
    for (;;) {
        sockaddr_storage peer {};
        socklen_t size = sizeof peer;
        const int fd = accept(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &size);
        if (fd < 0) {
            if (accept_may_retry(errno))
                continue;
            // A listener handed over non-blocking (a socket unit's
            // NonBlocking=) has nothing waiting: wait for a connection
            // rather than end. Its flags are the server's too, so they
            // stay as they are.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd listening = {STDIN_FILENO, POLLIN, 0};
                poll(&listening, 1, -1);
                continue;
            }
            _exit(1);
        }
        // A refused peer sees the connection closed.
        const bool passed = !peer_allowed(peer) || pass_descriptor(pair, fd);
        close(fd);
        if (!passed)
            _exit(0);
    }
}

// On Linux a child's end is read from a signalfd beside the socket pair,
// with no handler to run; elsewhere the wait looks again each second.
void children_open()
{
    children.exits = -1;
#ifdef __linux__
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, &children.blocked);
    children.exits = signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
#endif
}

// In a connection's process: nothing of the waiting is left to it.
void children_leave()
{
    if (children.exits >= 0)
        close(children.exits);
#ifdef __linux__
    sigprocmask(SIG_SETMASK, &children.blocked, nullptr);
#endif
}

// Waits for the connections' processes that have ended, and at the bound
// for the next one to end. False when the accepting process has ended, so
// that no connection will come.
bool children_reap(pid_t accepting)
{
    for (;;) {
        const pid_t waited
            = waitpid(-1, nullptr, children.live < fastcgi_connection_bound ? WNOHANG : 0);
        if (waited == accepting)
            return false;
        if (waited > 0) {
            --children.live;
        } else if (waited == 0 || errno != EINTR) {
            if (waited < 0)
                children.live = 0;  // none left to wait for
            return true;
        }
    }
}

// Waits until a descriptor may be passed or a child has ended; true for
// the first.
bool children_wait(int pair)
{
    std::array<pollfd, 2> ready = {{{pair, POLLIN, 0}, {children.exits, POLLIN, 0}}};
    const bool signals = children.exits >= 0;
    if (poll(ready.data(), signals ? 2 : 1, signals ? -1 : 1000) <= 0)
        return false;
#ifdef __linux__
    if (ready[1].revents != 0) {
        signalfd_siginfo exit_info {};
        while (read(children.exits, &exit_info, sizeof exit_info) > 0) { }
    }
#endif
    return ready[0].revents != 0;
}

}  // namespace

bool platform_accept_connection()
{
    prepare();
    std::array<int, 2> pair {};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) != 0)
        return false;
    const pid_t starter = getpid();
    const pid_t accepting = fork();
    if (accepting < 0)
        return false;
    if (accepting == 0) {
        close(pair[0]);
        accept_connections(pair[1], starter);
    }
    close(pair[1]);
    close(STDIN_FILENO);
#if defined(__linux__) && defined(GREET_CONFINE)
    set_limit(RLIMIT_NOFILE, descriptors_each);
#endif
    children_open();
    for (;;) {
        if (!children_reap(accepting))
            return false;
        if (!children_wait(pair[0]))
            continue;
        const int fd = take_descriptor(pair[0]);
        if (fd == -2)
            return false;
        if (fd < 0)
            continue;
        // A connection no process could be made for sees it closed.
        const pid_t child = fork();
        if (child == 0) {
            close(pair[0]);
            children_leave();
            if (fd != STDIN_FILENO) {
                dup2(fd, STDIN_FILENO);
                close(fd);
            }
            posix_enter_connection();
            return true;
        }
        if (child > 0)
            ++children.live;
        close(fd);
    }
}
