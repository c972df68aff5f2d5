// A connection process: waits on the pair's taking end, which every idle
// one shares (the kernel hands each connection to one of them), serves the
// connection it takes until it ends, closes it and takes the next, up to a
// bound of connections or an age. It holds the pair's end at 1, the pool's
// pipe at 2 and, while it serves, the connection at 0; its limit on
// descriptors is those three, so while it holds a connection any
// descriptor passed to it is dropped by the kernel: it cannot hold two.
#include "connection.h"

#include <cstdlib>
#include <unistd.h>

#include "confine.h"
#include "fastcgi.h"
#include "handover.h"
#include "page.h"
#include "platform.h"
#include "platform_posix.h"
#include "pool_bounds.h"
#include "pool_idle.h"
#include "process.h"
#include "request_input.h"
#include "response_output.h"

namespace {

struct connection_state {
    int slot;         // its place in the starter's records and the idle count's
    unsigned served;  // connections taken so far
    bool serving;     // it holds a connection at handover_connection_fd
};

connection_state self;

void connection_open(const connection_origin& origin);
bool connection_next();
bool connection_ends_after_request();

}  // namespace

void connection_main(const connection_origin& origin, int argc, char** argv, char** envp)
{
    connection_open(origin);
    const confine_result confinement = confine_enter(confine_role::connection);
    if (confinement == confine_result::failed)
        _exit(process_unconfined);
    platform_carry_connection();
    while (connection_next()) {
        fastcgi_open(process_stop_flag());
        while (fastcgi_request_begin()) {
            response_open();
            request_open();
            page::main(argc, argv, envp);
            response_flush();
            fastcgi_request_end();
            // A kept connection of a process that has lived its time, or
            // is stopping, ends between two requests.
            if (connection_ends_after_request()) {
                fastcgi_close();
                break;
            }
        }
    }
    if (confinement == confine_result::confined)
        platform_exit(0);
    // Unconfined, the C library's exit runs as usual, and with it whatever
    // a sanitizer or profiler has hung on it.
    std::exit(0);
}

namespace {

// Nothing of the starter's is left to it but the pair's taking end and
// the pipe, at their numbers.
void connection_open(const connection_origin& origin)
{
    // SIGTERM rather than SIGKILL, which is all the same to a confined
    // process (it can neither catch nor block it), so that a profiler
    // running an unconfined one writes its counts.
    process_follow(origin.starter, SIGTERM, origin.mask);
    process_catch_signals(true);
    close(handover_listener_fd);
    handover_place(handover_taking_fd, handover_pair_fd);
    handover_place(handover_waking_fd, handover_wake_fd);
    close(handover_passing_fd);
    close(handover_woken_fd);
    close(handover_exits_fd);
    self.slot = origin.slot;
}

// Whether a process that has ended a connection takes another: a
// stopping one takes what the pair holds, whatever its age, and one that
// has lived its time or served its share ends.
bool connection_takes_another()
{
    if (process_stopping())
        return true;
    return !process_retiring() && self.served < pool_retire_connections;
}

// Whether an idle process waits on: one retired while it waited ends.
bool connection_waits_on()
{
    return process_stopping() || !process_retiring();
}

// Ends the connection the process holds, if any, and waits for the next.
// Returns true with that connection held at handover_connection_fd, false
// when the process is to end.
bool connection_next()
{
    if (self.serving) {
        close(handover_connection_fd);
        self.serving = false;
        if (!connection_takes_another())
            return false;
        pool_idle_enter(self.slot);
    }
    for (;;) {
        if (!connection_waits_on()) {
            pool_idle_leave(self.slot);
            return false;
        }
        const int fd = handover_take(handover_pair_fd);
        if (fd == -2) {
            pool_idle_leave(self.slot);
            return false;
        }
        if (fd < 0)
            continue;
        // The lowest free number, with 1 and 2 taken: always 0.
        handover_place(fd, handover_connection_fd);
        if (pool_idle_leave(self.slot) < pool_low_water) {
            const char more = '+';
            (void)!write(handover_wake_fd, &more, 1);
        }
        self.serving = true;
        ++self.served;
        return true;
    }
}

bool connection_ends_after_request()
{
    return process_retiring() || process_stopping();
}

}  // namespace
