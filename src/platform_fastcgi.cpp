// The FastCGI route's accepting process, on POSIX systems: standard input
// is a listening socket (Unix or TCP), and each connection it accepts is
// served by a process of its own.
//
// What each process may do, and why:
// - The accepting process accepts, checks a TCP peer against
//   FCGI_WEB_SERVER_ADDRS, forks, and closes its copy of the connection.
//   It never reads a byte of a request. Confined builds hold it to that
//   with resource limits (two descriptors, the listener and the one just
//   accepted; no file may be written, no core dumped) and no_new_privs, so
//   nothing it or a child runs can gain privileges. It carries no seccomp
//   filter: the kernel lets no filtered process enter strict mode, and
//   filters are inherited, so a filter here would leave the connections'
//   processes a filter too in place of strict mode.
// - A connection's process has the connection at descriptor 0 and nothing
//   else open, and enters seccomp strict mode before it reads a record
//   (platform_confine): read and write on that one socket, and exit. A
//   fault in it, or any other system call, ends that process alone.
// Children are reaped by the kernel (SA_NOCLDWAIT), never waited for.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"
#include "platform_posix.h"

#if defined(__linux__) && defined(GREET_CONFINE)
#include <sys/prctl.h>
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
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view {} : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        add_address(item);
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
#endif

void prepare_to_accept()
{
    struct sigaction reap { };
    reap.sa_handler = SIG_IGN;
    reap.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &reap, nullptr);
    read_allowed_peers();
#if defined(__linux__) && defined(GREET_CONFINE)
    // Descriptors 1 and 2 too: nothing is ever written to them in this
    // mode, and a connection's process must not inherit them.
    posix_close_from(1);
    set_limit(RLIMIT_NOFILE, 2);
    set_limit(RLIMIT_FSIZE, 0);
    set_limit(RLIMIT_CORE, 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace

bool platform_accept_connection()
{
    prepare_to_accept();
    for (;;) {
        sockaddr_storage peer {};
        socklen_t size = sizeof peer;
        const int fd = accept(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &size);
        if (fd < 0) {
            if (accept_may_retry(errno))
                continue;
            return false;
        }
        // A refused peer, or one no process could be made for, sees the
        // connection closed.
        if (peer_allowed(peer) && fork() == 0) {
            dup2(fd, STDIN_FILENO);
            close(fd);
            posix_enter_connection();
            return true;
        }
        close(fd);
    }
}
