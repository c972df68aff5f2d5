// A connection process: waits on the pair's taking end, which every idle
// one shares (the kernel hands each connection to one of them), serves the
// connection it takes, closes it and takes the next, up to a bound of
// connections or an age. A kept connection that waits too long between two
// requests goes back to the accepting process, which watches it without
// reading it; a connection whose request passes its deadline is shut down.
// It holds the pair's end at 1, the pool's pipe at 2 and, while it serves,
// the connection at 0; its limit on descriptors is those three, so while
// it holds a connection any descriptor passed to it is dropped by the
// kernel: it cannot hold two. Before it waits for the next connection, it
// forgets every byte of the last.
#include "connection.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "confine.h"
#include "fastcgi.h"
#include "handover.h"
#include "page.h"
#include "platform.h"
#include "platform_posix.h"
#include "pool_slots.h"
#include "process.h"
#include "request_input.h"
#include "response_output.h"
#include "settings.h"

namespace {

struct connection_state {
    int slot;         // its place in the starter's records
    unsigned served;  // connections taken so far
    bool serving;     // it holds a connection at handover_connection_fd
};

connection_state self;

// What the process last said of itself (pool_slots.h), for its handlers:
// the starter's word names the request it means, and one that comes late,
// after that request, is let be.
volatile std::sig_atomic_t said_phase = 0;
volatile std::sig_atomic_t said_requests = 0;

void connection_open(const connection_origin& origin);
bool connection_next();
void serve(bool between, bool lingering, int argc, char** argv, char** envp);
bool hand_back();
void forget();

}  // namespace

void connection_main(const connection_origin& origin, int argc, char** argv, char** envp)
{
    connection_open(origin);
    const confine_result confinement = confine_enter(confine_role::connection);
    if (confinement == confine_result::failed)
        _exit(process_unconfined);
    platform_carry_connection();
    while (connection_next()) {
        bool between = false;
        bool lingering = false;
        for (;;) {
            serve(between, lingering, argc, argv, envp);
            if (!fastcgi_gave_up())
                break;
            between = true;
            if (process_stopping() || process_draining()) {
                lingering = true;
                continue;
            }
            if (hand_back())
                break;
            // The accepting process has no room for it now: it waits here
            // until the starter asks again.
        }
        // Its requests answered (or cut short), or handed back: what the
        // process kept of its bytes goes, then this copy of it.
        forget();
    }
    if (confinement == confine_result::confined)
        platform_exit(0);
    // Unconfined, the C library's exit runs as usual, and with it whatever
    // a sanitizer or profiler has hung on it.
    std::exit(0);
}

namespace {

// Says the phase, to the starter and to the handlers.
void say(slot_phase phase, bool next)
{
    const std::uint32_t requests = slots_say(phase, next);
    said_requests = static_cast<std::sig_atomic_t>(requests);
    said_phase = static_cast<std::sig_atomic_t>(phase);
}

// SIGALRM: a request has passed its deadline (the starter's word, for the
// request it names), or the process's own time after a reload has run
// out. Shutting the connection down ends every read and write on it at
// once, whenever the signal came.
void on_deadline(int /*signal*/, siginfo_t* info, void* /*context*/)
{
    const auto phase = static_cast<slot_phase>(said_phase);
    if (info->si_code == SI_QUEUE
        && (info->si_value.sival_int != said_requests
            || (phase != slot_phase::first && phase != slot_phase::request)))
        return;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the call itself, see connection_rules
    syscall(SYS_shutdown, handover_connection_fd, SHUT_RDWR);
}

// SIGUSR2: the kept connection has waited long enough here between two
// requests; it goes back to the accepting process.
void on_waited(int /*signal*/, siginfo_t* info, void* /*context*/)
{
    if (info->si_code == SI_QUEUE && info->si_value.sival_int == said_requests
        && static_cast<slot_phase>(said_phase) == slot_phase::between)
        process_end_wait();
}

// Nothing of the starter's is left to it but the pair's taking end, the
// pipe and its own page, at their places.
void connection_open(const connection_origin& origin)
{
    // Its own handlers first, so that no signal sent since the fork finds
    // the default's end. SIGTERM rather than SIGKILL when the starter ends,
    // which is all the same to a confined process (it can neither catch
    // nor block it), so that a profiler running an unconfined one writes
    // its counts.
    process_catch(SIGALRM, on_deadline);
    process_catch(SIGUSR2, on_waited);
    process_time_drain(static_cast<int>(setting_value(settings_now(), setting::request)));
    process_follow(origin.starter, SIGTERM, origin.mask);
    close(handover_listener_fd);
    handover_place(handover_taking_fd, handover_pair_fd);
    handover_place(handover_waking_fd, handover_wake_fd);
    close(handover_passing_fd);
    close(handover_woken_fd);
    close(handover_exits_fd);
    close(handover_reloaded_fd);
    close(handover_notify_fd);
    slots_keep(origin.slot);
    self.slot = origin.slot;
    const settings& s = settings_now();
    fastcgi_limits(
        setting_value(s, setting::most_processes) + setting_value(s, setting::most_waiting),
        setting_value(s, setting::most_processes));
}

// Whether a process that has ended a connection takes another: a
// stopping one takes what the pair holds, whatever its age; one that has
// lived its time or served its share ends, as does one whose program is
// being replaced (the new one takes what the pair holds).
bool connection_takes_another()
{
    if (process_draining())
        return false;
    if (process_stopping())
        return true;
    return !process_retiring()
        && self.served < setting_value(settings_now(), setting::retire_connections);
}

// Whether an idle process waits on: one retired while it waited ends.
bool connection_waits_on()
{
    return !process_draining() && (process_stopping() || !process_retiring());
}

// Whether the connection in hand ends after the request just answered.
bool connection_ends_after_request()
{
    return process_retiring() || process_stopping();
}

// Waits for a connection from the pair. Returns true with one held at
// handover_connection_fd, false when the process is to end.
bool connection_next()
{
    if (self.serving) {
        self.serving = false;
        if (!connection_takes_another())
            return false;
    }
    for (;;) {
        if (!connection_waits_on())
            return false;
        const int fd = handover_take(handover_pair_fd, true);
        if (fd == -2)
            return false;
        if (fd < 0)
            continue;
        // The lowest free number, with 1 and 2 taken: always 0.
        handover_place(fd, handover_connection_fd);
        say(slot_phase::first, true);
        if (slots_hint_leave()
            < static_cast<int>(setting_value(settings_now(), setting::spare_processes) + 1) / 2) {
            const char more = '+';
            (void)!write(handover_wake_fd, &more, 1);
        }
        self.serving = true;
        ++self.served;
        return true;
    }
}

// A flag no signal sets: a lingering wait ends by its timer alone.
volatile std::sig_atomic_t never_set = 0;

// The page for each request on the connection in hand; between, when the
// connection is in this process again between two requests (its hand-back
// had no room, or it lingers).
//
// A kept connection that a stop or a reload finds idle between two
// requests lingers rather than close at once: a server that has just had
// an answer on it may be sending the next request that moment, and would
// lose it to the close. It has half the stop's time for one more, which is
// answered and followed by the close at once (what the server sees with
// the answer); one that stays idle is shut down then, by the process's own
// timer.
void serve(bool between, bool lingering, int argc, char** argv, char** envp)
{
    process_clear_wait();
    fastcgi_open(lingering ? never_set : process_wait_flag(), between);
    const settings& s = settings_now();
    if (lingering)
        process_arm_timer(static_cast<int>(setting_value(s, setting::stop)) * 500);
    bool first = !between;
    while (fastcgi_await()) {
        // A request's deadline runs from its first byte; a new
        // connection's from the moment it was taken, its first request's
        // params under a shorter one. One that came as the connection
        // lingered is timed as any other: by the starter in a stop, by the
        // process itself in a reload.
        if (!first) {
            say(slot_phase::request, true);
            if (lingering)
                process_arm_timer(process_draining()
                        ? static_cast<int>(setting_value(s, setting::request)) * 1000
                        : 0);
        }
        if (!fastcgi_request_begin())
            break;
        if (first)
            say(slot_phase::request, false);
        first = false;
        response_open();
        request_open();
        page::main(argc, argv, envp);
        response_flush();
        fastcgi_request_end();
        // A linger's one more request is the last: the connection closes
        // once its STDIN has ended. A process that is stopping, being
        // replaced or has lived its time gives the connection up at the
        // wait that follows, once the request's STDIN has ended: it lingers,
        // or hands the connection back to the accepting process, rather
        // than close it as the server may be sending the next request.
        if (lingering) {
            // Its STDIN's end, which Apache may leave out, is waited for
            // no longer than a linger: nothing else times the close.
            process_arm_timer(static_cast<int>(setting_value(s, setting::stop)) * 500);
            fastcgi_close();
            break;
        }
        if (connection_ends_after_request())
            process_end_wait();
        say(slot_phase::between, false);
    }
}

// Hands a kept connection that has waited long enough back to the
// accepting process: false when there is no room for it now (the pair is
// full, or the user's processes have as many descriptors in flight as the
// kernel lets them).
bool hand_back()
{
    const handover_result r = handover_pass(handover_pair_fd, handover_connection_fd, false);
    return r != handover_result::full && r != handover_result::crowded;
}

// The stack the page, the streams and the transport ran on: what their
// frames left there (the page as it went out, in the response stream's
// CR LF expansion, among it) goes too. Below this frame lies at most
// what a request's calls used, far less than this.
[[gnu::noinline]] void wipe_stack()
{
    // Cleared by explicit_bzero, which the compiler may not leave out as
    // a store nothing reads.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    std::array<unsigned char, 8192> below;
    explicit_bzero(below.data(), below.size());
}

// What the process held of the connection's bytes, then the connection
// itself, and its word that it is idle again.
void forget()
{
    fastcgi_wipe();
    request_wipe();
    wipe_stack();
    close(handover_connection_fd);
    say(slot_phase::idle, false);
    slots_hint_enter();
}

}  // namespace
