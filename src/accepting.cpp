// The accepting process: accepts, checks a TCP peer against
// FCGI_WEB_SERVER_ADDRS, and passes a connection that has something to
// read into the hand-over pair, where an idle connection process takes it.
// A connection that has sent nothing yet, and a kept one that a connection
// process hands back after it has waited between two requests, wait here
// instead, where they cost no process: in an epoll set that this process
// only polls, never reads, each until it has something to read (then it
// is passed on), or until it has waited GREET_IDLE_SECONDS (then it is
// closed), the oldest closed first when GREET_MAX_WAITING wait at once.
//
// It holds the listener at 0, the pair's passing end at 1, its epoll set
// at 2, after a reload the previous program's taking end at 3, and the
// waiting connections above. Its filter leaves it accept, poll, epoll,
// sendmsg and recvmsg, getsockopt and ioctl (to know what it was handed),
// the clock, close and exit.
#include "accepting.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "confine.h"
#include "handover.h"
#include "peers.h"
#include "pool_slots.h"
#include "process.h"
#include "settings.h"

namespace {

// A waiting connection's place in its list, by descriptor: the oldest
// first, so that the one to close next is at the head.
struct waiting_entry {
    int older;           // the one before it (-1: none)
    int newer;           // the one after it (-1: none)
    std::int64_t since;  // when it began to wait, in milliseconds
    bool listed;         // it is in a list
};

// A list of waiting connections.
struct waiting_list {
    int oldest;  // -1: empty
    int newest;
    std::uint32_t count;
};

struct accepting_state {
    waiting_entry* entries;  // one for each descriptor the process may hold
    int most_fd;             // the number of entries
    waiting_list watched;    // in the epoll set: nothing to read yet
    waiting_list ready;      // something to read, and no room in the pair yet
    bool accepting;          // the listener is in the epoll set
    bool pair_watched;       // the pair is watched for room too
    std::int64_t retry_at;   // too many descriptors in flight: when to try again (0: not)
    bool previous;           // the previous program's taking end is open
    std::int64_t idle_ms;    // how long a connection may wait
    std::uint32_t most_waiting;
    accepting_word word;  // what it says of itself
};

accepting_state self;
peer_list allowed;

void accepting_open(pid_t starter, const sigset_t& mask, bool previous);
std::int64_t now_ms();
void take_new(std::int64_t now);
void take_back(int from, std::int64_t now);
void wake(int fd, std::uint32_t events, std::int64_t now);
void pass_ready(std::int64_t now);
void pair_ready(std::uint32_t events, std::int64_t now);
[[noreturn]] void pass_ready_and_end();
void close_expired(std::int64_t now);
int wait_timeout(std::int64_t now);
[[noreturn]] void hand_over_and_end();

}  // namespace

void accepting_main(pid_t starter, const sigset_t& mask, bool previous)
{
    accepting_open(starter, mask, previous);
    if (confine_enter(confine_role::accepting, static_cast<std::uint64_t>(self.most_fd))
        == confine_result::failed)
        _exit(process_unconfined);
    std::array<epoll_event, 64> events {};
    for (;;) {
        // Stopped, it leaves what it has not accepted in the listener's
        // queue and ends once what waits has had a moment for its request;
        // replaced by a reload, it hands what waits to the new program,
        // which takes the listener too.
        if (process_stopping())
            pass_ready_and_end();
        if (process_draining())
            hand_over_and_end();
        const int n = epoll_wait(handover_epoll_fd, events.data(), static_cast<int>(events.size()),
            wait_timeout(now_ms()));
        if (n < 0 && errno != EINTR)
            _exit(accepting_listener_failed);
        const std::int64_t now = now_ms();
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            if (e.data.fd == handover_listener_fd)
                take_new(now);
            else if (e.data.fd == handover_pair_fd)
                pair_ready(e.events, now);
            else if (e.data.fd == handover_previous_fd && self.previous)
                take_back(handover_previous_fd, now);
            else
                wake(e.data.fd, e.events, now);
        }
        if (self.retry_at != 0 && now >= self.retry_at)
            pass_ready(now);
        close_expired(now);
        slots_say_accepting(self.word);
    }
}

namespace {

// ---- The lists ---------------------------------------------------------

void list_add(waiting_list& list, int fd, std::int64_t now)
{
    waiting_entry& e = self.entries[fd];
    e = {list.newest, -1, now, true};
    if (list.newest >= 0)
        self.entries[list.newest].newer = fd;
    else
        list.oldest = fd;
    list.newest = fd;
    ++list.count;
}

void list_remove(waiting_list& list, int fd)
{
    waiting_entry& e = self.entries[fd];
    if (e.older >= 0)
        self.entries[e.older].newer = e.newer;
    else
        list.oldest = e.newer;
    if (e.newer >= 0)
        self.entries[e.newer].older = e.older;
    else
        list.newest = e.older;
    e.listed = false;
    --list.count;
}

void watch(int fd, std::uint32_t events)
{
    epoll_event e {};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(handover_epoll_fd, EPOLL_CTL_ADD, fd, &e);
}

void unwatch(int fd)
{
    epoll_ctl(handover_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void update_word()
{
    self.word.waiting = self.watched.count + self.ready.count;
}

// ---- What comes in -------------------------------------------------------

// Nothing of the starter's is left to it but the listener and the pair's
// passing end (and after a reload the previous program's taking end), and
// no shared page but its own.
void accepting_open(pid_t starter, const sigset_t& mask, bool previous)
{
    process_follow(starter, SIGKILL, mask);
    handover_place(handover_passing_fd, handover_pair_fd);
    close(handover_taking_fd);
    close(handover_waking_fd);
    close(handover_woken_fd);
    close(handover_exits_fd);
    close(handover_notify_fd);
    if (previous)
        handover_place(handover_reloaded_fd, handover_previous_fd);
    else
        close(handover_reloaded_fd);
    slots_keep_accepting();
    allowed = peers_read(std::getenv("FCGI_WEB_SERVER_ADDRS"));
    const settings& s = settings_now();
    self.idle_ms = static_cast<std::int64_t>(setting_value(s, setting::idle)) * 1000;
    self.most_waiting = setting_value(s, setting::most_waiting);
    // A descriptor for each connection that may wait, and the first few.
    self.most_fd
        = static_cast<int>(setting_value(s, setting::most_waiting) + settings_spare_descriptors);
    void* entries = mmap(nullptr, sizeof(waiting_entry) * static_cast<std::size_t>(self.most_fd),
        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (entries == MAP_FAILED || set < 0)
        _exit(accepting_listener_failed);
    self.entries = static_cast<waiting_entry*>(entries);
    self.watched = {-1, -1, 0};
    self.ready = {-1, -1, 0};
    handover_place(set, handover_epoll_fd);
    watch(handover_listener_fd, EPOLLIN);
    self.accepting = true;
    watch(handover_pair_fd, EPOLLIN);
    if (previous) {
        watch(handover_previous_fd, EPOLLIN);
        self.previous = true;
    }
}

// Milliseconds on the monotonic clock.
std::int64_t now_ms()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Failures of accept that concern one connection, or pass: the next
// accept may succeed.
bool accept_may_retry(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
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

// Keeps fd ready for when the pair has room (full: the pair says when),
// or for a moment from now (crowded: the kernel says nothing when the
// descriptors in flight have been taken). Until then the listener waits:
// its queue holds the connections that come meanwhile, as the pair would.
void hold_ready(int fd, std::int64_t now, handover_result why)
{
    if (fd >= 0)
        list_add(self.ready, fd, now);
    if (why == handover_result::crowded) {
        self.retry_at = now + 5;
    } else if (!self.pair_watched) {
        epoll_event e {};
        e.events = EPOLLIN | EPOLLOUT;
        e.data.fd = handover_pair_fd;
        epoll_ctl(handover_epoll_fd, EPOLL_CTL_MOD, handover_pair_fd, &e);
        self.pair_watched = true;
    }
    if (self.accepting) {
        unwatch(handover_listener_fd);
        self.accepting = false;
    }
}

// Passes fd on, or keeps it ready for when the pair has room.
void offer(int fd, std::int64_t now)
{
    if (self.ready.count == 0) {
        const handover_result passed = handover_pass(handover_pair_fd, fd, false);
        if (passed == handover_result::gone)
            _exit(accepting_pair_ended);
        if (passed == handover_result::passed) {
            close(fd);
            return;
        }
        hold_ready(fd, now, passed);
        return;
    }
    list_add(self.ready, fd, now);
}

// A connection that is to wait: the oldest already waiting goes, when as
// many wait as may.
void keep_waiting(int fd, std::int64_t now)
{
    if (fd >= self.most_fd) {
        close(fd);
        return;
    }
    if (self.watched.count + self.ready.count >= self.most_waiting && self.watched.oldest >= 0) {
        const int oldest = self.watched.oldest;
        list_remove(self.watched, oldest);
        unwatch(oldest);
        close(oldest);
    }
    watch(fd, EPOLLIN | EPOLLRDHUP);
    list_add(self.watched, fd, now);
}

// Whether fd has something to read now, without reading it.
bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

void take_new(std::int64_t now)
{
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    const int fd
        = accept4(handover_listener_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!accept_may_retry(errno))
            _exit(accepting_listener_failed);
        return;
    }
    // A refused peer sees the connection closed.
    if (!peers_allow(allowed, peer)) {
        ++self.word.refused;
        self.word.last_refused = peers_address(peer);
        close(fd);
        return;
    }
    if (readable(fd))
        offer(fd, now);
    else
        keep_waiting(fd, now);
}

// A connection handed back to wait, by a connection process (from the
// pair), or by the previous program's accepting process (from its pair).
// Only a stream socket is taken: whatever else a process taken over by a
// request might send is closed.
void take_back(int from, std::int64_t now)
{
    for (;;) {
        const int fd = handover_take(from, false);
        if (fd == -2 && from == handover_previous_fd) {
            unwatch(handover_previous_fd);
            close(handover_previous_fd);
            self.previous = false;
            return;
        }
        if (fd < 0)
            return;
        int type = 0;
        socklen_t size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
            close(fd);
            continue;
        }
        if (readable(fd))
            offer(fd, now);
        else
            keep_waiting(fd, now);
    }
}

// A waiting connection has something to read, or its peer has gone.
void wake(int fd, std::uint32_t events, std::int64_t now)
{
    if (fd < 0 || fd >= self.most_fd || !self.entries[fd].listed)
        return;
    list_remove(self.watched, fd);
    unwatch(fd);
    // A peer that went away without a byte is closed here; one with bytes
    // before its end is served.
    int waiting = 0;
    const bool ended = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (ended && (ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0)) {
        close(fd);
        return;
    }
    offer(fd, now);
}

// The pair has room again, or the moment has come to try: the ready go
// first, then the listener.
void pass_ready(std::int64_t now)
{
    self.retry_at = 0;
    while (self.ready.oldest >= 0) {
        const int fd = self.ready.oldest;
        const handover_result passed = handover_pass(handover_pair_fd, fd, false);
        if (passed == handover_result::gone)
            _exit(accepting_pair_ended);
        if (passed != handover_result::passed) {
            hold_ready(-1, now, passed);
            return;
        }
        list_remove(self.ready, fd);
        close(fd);
    }
    if (self.pair_watched) {
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.fd = handover_pair_fd;
        epoll_ctl(handover_epoll_fd, EPOLL_CTL_MOD, handover_pair_fd, &e);
        self.pair_watched = false;
    }
    if (!self.accepting && !process_draining() && !process_stopping()) {
        watch(handover_listener_fd, EPOLLIN);
        self.accepting = true;
    }
}

// The pair has connections handed back, or room again, or both.
void pair_ready(std::uint32_t events, std::int64_t now)
{
    if ((events & EPOLLIN) != 0)
        take_back(handover_pair_fd, now);
    if ((events & EPOLLOUT) != 0)
        pass_ready(now);
}

void close_expired(std::int64_t now)
{
    while (
        self.watched.oldest >= 0 && now - self.entries[self.watched.oldest].since >= self.idle_ms) {
        const int fd = self.watched.oldest;
        list_remove(self.watched, fd);
        unwatch(fd);
        close(fd);
    }
    update_word();
}

// Until the oldest waiting connection has waited its time, or the moment
// to try the ready again (-1: neither).
int wait_timeout(std::int64_t now)
{
    std::int64_t until = -1;
    if (self.watched.oldest >= 0)
        until = self.entries[self.watched.oldest].since + self.idle_ms;
    if (self.retry_at != 0 && (until < 0 || self.retry_at < until))
        until = self.retry_at;
    if (until < 0)
        return -1;
    return until <= now ? 0 : static_cast<int>(std::min<std::int64_t>(until - now, 60000));
}

// Passes every ready connection on, waiting for room (the processes
// finishing their own requests take them); false when no process is left.
bool pass_all_ready()
{
    while (self.ready.oldest >= 0) {
        const int fd = self.ready.oldest;
        list_remove(self.ready, fd);
        const handover_result passed = handover_pass(handover_pair_fd, fd, true);
        close(fd);
        if (passed == handover_result::gone)
            return false;
    }
    return true;
}

// A stop: the listener goes at once (what it has not accepted is the next
// program's), what has a request is passed on, for the processes
// finishing their own, and what waits with nothing to read is watched for
// half the stop's time more: a server sends its request a moment after it
// connects, and one that it sends on a connection that waited between two
// requests is served too. What has still sent nothing then is closed
// (the server opens another where it needs one), and the process ends.
void pass_ready_and_end()
{
    if (self.accepting)
        unwatch(handover_listener_fd);
    self.accepting = false;
    close(handover_listener_fd);
    const std::int64_t until
        = now_ms() + static_cast<std::int64_t>(setting_value(settings_now(), setting::stop)) * 500;
    std::array<epoll_event, 64> events {};
    while (pass_all_ready() && self.watched.count > 0) {
        const std::int64_t now = now_ms();
        if (now >= until)
            break;
        const int n = epoll_wait(handover_epoll_fd, events.data(), static_cast<int>(events.size()),
            static_cast<int>(until - now));
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            if (e.data.fd == handover_pair_fd)
                pair_ready(e.events, now_ms());
            else if (e.data.fd == handover_previous_fd && self.previous)
                take_back(handover_previous_fd, now_ms());
            else
                wake(e.data.fd, e.events, now_ms());
        }
    }
    _exit(accepting_stopped);
}

// A reload: the new program accepts on the listener now; every connection
// that waits here goes to it through the pair, whose taking end it holds,
// and this process ends. What the old connection processes hold they
// finish themselves.
void hand_over_and_end()
{
    for (waiting_list* list : {&self.ready, &self.watched}) {
        while (list->oldest >= 0) {
            const int fd = list->oldest;
            list_remove(*list, fd);
            if (handover_pass(handover_pair_fd, fd, true) == handover_result::gone)
                _exit(accepting_stopped);
            close(fd);
        }
    }
    _exit(accepting_stopped);
}

}  // namespace
