// The pool of connection processes on greet_brief's short bounds:
// retirement by count and by age, killed processes replaced, peers that
// wait released at the time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "pool_bounds.h"

namespace test {
namespace {

// ---- The pool: retirement and time-outs, on greet_brief's short bounds ----

// A process serves 3 connections and ends; its successor is there before
// the next connection needs it, and every connection is answered.
TEST(FastcgiPool, ARetiredProcessHasASuccessor)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    std::map<pid_t, int> served;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() - 20));
        const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
        ASSERT_EQ(serving.size(), 1U);
        ++served[serving[0]];
        send_bytes(s, request.substr(request.size() - 20));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    }
    int retired = 0;
    for (const auto& [pid, count] : served) {
        EXPECT_LE(count, 3) << pid;
        if (count == 3) {
            EXPECT_TRUE(ends(pid)) << pid << " served 3 and lived on";
            ++retired;
        }
    }
    EXPECT_GE(served.size(), 10U);
    EXPECT_GT(retired, 0);
    EXPECT_FALSE(wait_for_idle(greet.pid(), listening).empty()) << "no successor waits";
}

// A process that has lived 3 seconds ends: an idle one at once, one that
// serves a kept connection after the request in progress. Successors
// take their place.
TEST(FastcgiPool, AProcessRetiresByAge)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    const std::vector<pid_t> first = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(first.empty());
    // Requests every 300 ms, within the second's time-out, until greet
    // closes the connection after an answer.
    const descriptor kept = connect_to(l);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        send_bytes(kept, fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)));
        expect_answer(records_of(receive(kept, 1)), 1, test::page("Ann Smith"));
        pollfd p = {kept.fd(), POLLIN, 0};
        closed = poll(&p, 1, 300) == 1 && receive(kept).empty();
    }
    EXPECT_TRUE(closed) << "the kept connection outlived its process's age";
    for (const pid_t pid : first)
        EXPECT_TRUE(ends(pid)) << pid << " outlived its age";
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// Connection processes killed while they wait (from outside: an
// administrator, the kernel short of memory) are replaced: the requests
// after every idle one was killed are each answered.
TEST(FastcgiPool, KilledIdleProcessesAreReplaced)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    std::vector<pid_t> idle;
    for (int tries = 0; tries < 60000 && idle.size() < pool_spare_processes; ++tries) {
        idle = processes_of(greet.pid(), listening).idle;
        usleep(1000);
    }
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(pool_spare_processes));
    for (const pid_t pid : idle)
        kill(pid, SIGKILL);
    for (const pid_t pid : idle)
        ASSERT_TRUE(ends(pid));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
        if (HasFailure())
            return;
    }
}

// Each peer that keeps its process waiting loses its connection after the
// time-out (a second here), and its process is free for others:
// one that sends nothing, one that stops in the middle of its request,
// one that stops reading a long answer, and a kept connection left idle
// after its request.
TEST(FastcgiPool, IdleAndStuckPeersAreReleased)
{
    const std::string long_answer = fcgi::encode(post("name=" + std::string(300000, '"')));
    struct stuck_case {
        const char* what;
        std::string sent;
        bool reads;     // the peer reads what comes
        bool answered;  // and gets the page before the end
    };
    const std::vector<stuck_case> cases = {
        {"nothing sent", "", true, false},
        {"a request cut short",
            fcgi::begin(1) + fcgi::record(fcgi::params, 1, fcgi::pair("A", "b")), true, false},
        {"a long answer not read", long_answer, false, false},
        {"a kept connection idle", fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)), true,
            true},
    };
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.what);
        const descriptor s = connect_to(l);
        for (std::string_view rest = c.sent; !rest.empty();) {
            const ssize_t n = send(s.fd(), rest.data(), rest.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;  // the responder has stopped reading: its writes wait
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
        ASSERT_EQ(serving.size(), 1U);
        // Let go of within the time-out and a margin for a busy machine.
        EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U);
        // Closed: the peer reads to its end.
        if (c.reads) {
            const std::string got = receive(s);
            if (c.answered)
                expect_answer(records_of(got), 1, test::page("Ann Smith"));
            else
                EXPECT_EQ(got, "");
        }
    }
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

}  // namespace
}  // namespace test
