// The accepting process: accepts, checks a TCP peer against
// FCGI_WEB_SERVER_ADDRS, sets the connection's time-outs before any
// connection process has it, puts it into the hand-over pair and closes
// its copy. It holds the listener at 0 and the pair's passing end at 1;
// its filter leaves it accept, poll, setsockopt, sendmsg, close and exit.
#include "accepting.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "confine.h"
#include "handover.h"
#include "peers.h"
#include "pool_bounds.h"
#include "process.h"

namespace {

void accepting_open(pid_t starter, const sigset_t& mask);
bool accept_may_retry(int error);
void wait_for_connection();

}  // namespace

void accepting_main(pid_t starter, const sigset_t& mask)
{
    accepting_open(starter, mask);
    const peer_list allowed = peers_read(std::getenv("FCGI_WEB_SERVER_ADDRS"));
    if (confine_enter(confine_role::accepting) == confine_result::failed)
        _exit(process_unconfined);
    const timeval bound = {pool_timeout_seconds, 0};
    for (;;) {
        // Stopped, it leaves what it has not accepted in the listener's
        // queue. One that comes between this look and the wait below is
        // seen when the starter sends SIGTERM again.
        if (process_stopping())
            _exit(accepting_stopped);
        sockaddr_storage peer {};
        socklen_t size = sizeof peer;
        const int fd = accept(handover_listener_fd, reinterpret_cast<sockaddr*>(&peer), &size);
        if (fd < 0) {
            if (accept_may_retry(errno))
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for_connection();
                continue;
            }
            _exit(accepting_listener_failed);
        }
        // Set here, before any connection process has it: a peer that
        // sends nothing, or stops reading, releases its process.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        // A refused peer sees the connection closed.
        const bool passed = !peers_allow(allowed, peer) || handover_pass(handover_pair_fd, fd);
        close(fd);
        if (!passed)
            _exit(accepting_pair_ended);
    }
}

namespace {

// Nothing of the starter's is left to it but the listener and the pair's
// passing end, at 1.
void accepting_open(pid_t starter, const sigset_t& mask)
{
    process_follow(starter, SIGKILL, mask);
    handover_place(handover_passing_fd, handover_pair_fd);
    close(handover_taking_fd);
    close(handover_waking_fd);
    close(handover_woken_fd);
    close(handover_exits_fd);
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

// A listener handed over non-blocking (a socket unit's NonBlocking=) has
// nothing waiting: wait for a connection rather than end. Its flags are
// the server's too, so they stay as they are.
void wait_for_connection()
{
    pollfd listening = {handover_listener_fd, POLLIN, 0};
    poll(&listening, 1, -1);
}

}  // namespace
