// Every request has a deadline, from its first byte to its last answer
// byte, however the peer spaces its bytes, and a new connection's first
// request's params a shorter one: a peer that trickles, never finishes
// its body or never reads its answer loses its connection then, and its
// process serves others.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"

namespace test {
namespace {

using clock_type = std::chrono::steady_clock;

// Sends one byte of rest every spacing until the peer sees its connection
// end or most_ms pass; returns how long after the start it ended (-1: it
// did not).
long trickle_until_closed(const descriptor& s, std::string rest, int spacing_ms, int most_ms)
{
    const clock_type::time_point start = clock_type::now();
    for (;;) {
        pollfd p = {s.fd(), POLLIN, 0};
        if (poll(&p, 1, spacing_ms) == 1) {
            std::array<char, 4096> some {};
            if (recv(s.fd(), some.data(), some.size(), MSG_DONTWAIT) <= 0)
                break;
        }
        const auto elapsed
            = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        if (elapsed.count() > most_ms)
            return -1;
        if (!rest.empty()) {
            (void)!send(s.fd(), rest.data(), 1, MSG_NOSIGNAL);
            rest.erase(0, 1);
        }
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

// A request's body that trickles in, a byte at a time at any spacing, is
// cut at the request's deadline (two seconds here), not before; the
// process then serves the next connection.
TEST(FastcgiDeadline, ATricklingRequestIsCutAtItsDeadline)
{
    const listener l = unix_listener();
    const responder greet(l, brief_settings({"GREET_FIRST_RECORD_SECONDS=600"}));
    const std::string request = fcgi::encode(post("name=" + std::string(200, 'x')));
    // Everything but the body at once; the body a byte at a time.
    const std::size_t body_at = request.size() - 8 - 205 - 8;
    for (const int spacing_ms : {100, 700}) {
        SCOPED_TRACE("a byte every " + std::to_string(spacing_ms) + " ms");
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, body_at + 8));
        const long ended = trickle_until_closed(s, request.substr(body_at + 8), spacing_ms, 30000);
        EXPECT_GE(ended, brief_request_seconds * 1000 - 100) << "cut before its deadline";
        EXPECT_GE(ended, 0) << "not cut within 30 s";
    }
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// A new connection whose first request's params never end is cut at the
// shorter deadline: a second here, where a request may take a minute.
TEST(FastcgiDeadline, AFirstRecordThatNeverEndsIsCutSooner)
{
    const listener l = unix_listener();
    const responder greet(l, {"GREET_FIRST_RECORD_SECONDS=1", "GREET_REQUEST_SECONDS=60"});
    const std::string started
        = fcgi::begin(1) + fcgi::record(fcgi::params, 1, std::string(1000, 'p'));
    const descriptor s = connect_to(l);
    send_bytes(s, started.substr(0, 30));
    const long ended = trickle_until_closed(s, started.substr(30), 200, 30000);
    EXPECT_GE(ended, 900);
    EXPECT_GE(ended, 0) << "not cut within 30 s: the request's deadline would be 60";
}

// A peer that never reads a long answer is cut at the deadline.
TEST(FastcgiDeadline, AnAnswerNeverReadIsCut)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, brief_settings());
    const std::string request = fcgi::encode(post("name=" + std::string(300000, '"')));
    const descriptor s = connect_to(l);
    for (std::string_view rest = request; !rest.empty();) {
        const ssize_t n = send(s.fd(), rest.data(), rest.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;  // the responder has stopped reading: its writes wait
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ASSERT_EQ(wait_for_serving(greet.pid(), listening, 1).size(), 1U);
    EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U)
        << "still held past its deadline";
}

// Each request on a kept connection has a deadline of its own: three
// that each take most of one are all answered.
TEST(FastcgiDeadline, EachRequestOnAKeptConnectionHasItsOwn)
{
    const listener l = unix_listener();
    const responder greet(l, brief_settings());
    const descriptor s = connect_to(l);
    for (unsigned id = 1; id <= 3; ++id) {
        SCOPED_TRACE("request " + std::to_string(id));
        const std::string request = fcgi::encode(post("name=Ann+Smith", id, fcgi::keep_conn));
        // Most of it, then the rest after more than half the deadline.
        send_bytes(s, request.substr(0, request.size() - 30));
        usleep(static_cast<useconds_t>(brief_request_seconds) * 600000U);
        send_bytes(s, request.substr(request.size() - 30));
        expect_answer(records_of(receive(s, 1)), id, test::page("Ann Smith"));
    }
}

// Waits up to a minute until the peer has read all that was sent on s.
bool read_by_peer(const descriptor& s)
{
    for (int tries = 0; tries < 60000; ++tries) {
        int unread = 0;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
        if (ioctl(s.fd(), SIOCOUTQ, &unread) != 0 || unread == 0)
            return true;
        usleep(1000);
    }
    return false;
}

// The starter's word that a request has passed its deadline names the
// request, as the process counts them: one that comes late, for a request
// already answered, leaves the next on the kept connection alone; one
// that names the request in hand cuts it. The test says it as the starter
// would.
TEST(FastcgiDeadline, AWordForAnEarlierRequestCutsNothing)
{
    // An emulator gives the value of a signal from outside it as a
    // pointer, which a 64-bit big-endian program reads as 0.
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {});
    const descriptor s = connect_to(l);
    send_bytes(s, fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)));
    expect_answer(records_of(receive(s, 1)), 1, test::page("Ann Smith"));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    const auto begin = [&](unsigned id) {
        const std::string request = fcgi::encode(post("name=Bo", id, fcgi::keep_conn));
        send_bytes(s, request.substr(0, 20));
        EXPECT_TRUE(read_by_peer(s));
        return request.substr(20);
    };
    // The second request, told of the first's deadline (again and again,
    // should the word come before the process has marked the second).
    const std::string rest = begin(2);
    for (int i = 0; i < 4; ++i) {
        sigqueue(serving[0], SIGALRM, sigval {1});
        usleep(50000);
    }
    send_bytes(s, rest);
    expect_answer(records_of(receive(s, 1)), 2, test::page("Bo"));
    // The third, told of its own.
    begin(3);
    bool cut = false;
    for (int tries = 0; tries < 1200 && !cut; ++tries) {
        sigqueue(serving[0], SIGALRM, sigval {3});
        pollfd p = {s.fd(), POLLIN, 0};
        char byte = 0;
        cut = poll(&p, 1, 50) == 1 && recv(s.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(cut) << "the word for the request in hand did not cut it";
}

}  // namespace
}  // namespace test
