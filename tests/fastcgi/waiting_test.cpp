// Connections that wait cost no process: a new one that has sent nothing,
// and a kept one idle between two requests for long enough, wait with the
// accepting process, which never reads them, and go to a connection
// process once they have something to read; they are closed after
// GREET_IDLE_SECONDS, the oldest first when GREET_MAX_WAITING wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "proc.h"

namespace test {
namespace {

// Whether the peer sees its connection closed within ms milliseconds.
bool closed_within(const descriptor& s, int ms)
{
    pollfd p = {s.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char byte = 0;
    return recv(s.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Raises this process's limit on descriptors to want, or says why not.
const char* room_for(std::size_t want)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, want));
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur < want ? "this test process may not open so many connections" : nullptr;
}

// Connections that send nothing hold no process, however many: while
// 3,000 of them wait, a request is answered by a connection process, and
// none of them is served by one; each is closed after its wait.
TEST(FastcgiWaiting, ConnectionsThatSendNothingHoldNoProcess)
{
    constexpr std::size_t silent = 3000;
    // Room for them here, and for greet, which inherits the limits, to let
    // 4,000 wait.
    if (const char* why = room_for(4100); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {"GREET_IDLE_SECONDS=5", "GREET_MAX_WAITING=4000"});
    std::vector<descriptor> waiting;
    waiting.reserve(silent);
    for (std::size_t i = 0; i < silent; ++i)
        waiting.push_back(connect_to(l));
    ASSERT_TRUE(wait_for_waiting(greet.pid(), listening, silent));
    EXPECT_TRUE(processes_of(greet.pid(), listening).serving.empty());
    const descriptor s = connect_to(l);
    send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
    expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    EXPECT_TRUE(processes_of(greet.pid(), listening).serving.empty());
    // Closed after the wait, unanswered.
    for (std::size_t i = 0; i < silent; i += 100)
        EXPECT_TRUE(closed_within(waiting[i], 60000)) << "connection " << i;
}

// A new connection that waits is served once its request comes, however
// late within the wait.
TEST(FastcgiWaiting, ALateRequestIsServed)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {"GREET_IDLE_SECONDS=30"});
    const descriptor s = connect_to(l);
    ASSERT_TRUE(wait_for_waiting(greet.pid(), listening, 1));
    usleep(500000);
    send_bytes(s, fcgi::encode(post("name=Late")));
    expect_answer(records_of(receive(s)), 1, test::page("Late"));
}

// A kept connection idle between two requests goes back to the accepting
// process after a second, freeing its process, and comes back to one
// when the next request comes; left idle longer, it is closed. Also where
// the server leaves out each request's empty STDIN record once its body
// is all there, as Apache may when the answer has come first.
TEST(FastcgiWaiting, AKeptConnectionWaitsWithTheAcceptingProcess)
{
    const std::size_t header_size = 8;
    for (const bool stdin_end_left_out : {false, true}) {
        SCOPED_TRACE(stdin_end_left_out ? "no STDIN end" : "the whole request");
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        const responder greet(l, {"GREET_IDLE_SECONDS=3"});
        const descriptor s = connect_to(l);
        for (unsigned id = 1; id <= 3; ++id) {
            SCOPED_TRACE("request " + std::to_string(id));
            const std::string request = fcgi::encode(post("name=Ann+Smith", id, fcgi::keep_conn));
            send_bytes(
                s, stdin_end_left_out ? request.substr(0, request.size() - header_size) : request);
            expect_answer(records_of(receive(s, 1)), id, test::page("Ann Smith"));
            // Handed back: no process serves it, and it waits.
            EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U);
            EXPECT_TRUE(wait_for_waiting(greet.pid(), listening, 1));
        }
        EXPECT_TRUE(closed_within(s, 60000)) << "a kept connection outlived its wait";
    }
}

// When as many connections wait as may, the one that has waited longest
// is closed for the next.
TEST(FastcgiWaiting, TheOldestGoesWhenAsManyWaitAsMay)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {"GREET_MAX_WAITING=5", "GREET_IDLE_SECONDS=600"});
    std::vector<descriptor> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(connect_to(l));
        ASSERT_TRUE(wait_for_waiting(greet.pid(), listening, waiting.size()));
    }
    const descriptor newest = connect_to(l);
    EXPECT_TRUE(closed_within(waiting[0], 20000)) << "the oldest still waits";
    EXPECT_TRUE(wait_for_waiting(greet.pid(), listening, 5));
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_FALSE(closed_within(waiting[i], 0)) << "connection " << i;
    send_bytes(newest, fcgi::encode(post("name=Newest")));
    expect_answer(records_of(receive(newest)), 1, test::page("Newest"));
}

// A peer that connects and closes without a byte is closed by the
// accepting process, and costs no process.
TEST(FastcgiWaiting, APeerGoneWithoutAByteCostsNoProcess)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {"GREET_IDLE_SECONDS=600"});
    {
        const descriptor gone = connect_to(l);
        ASSERT_TRUE(wait_for_waiting(greet.pid(), listening, 1));
    }
    EXPECT_TRUE(wait_for_waiting(greet.pid(), listening, 0));
    EXPECT_TRUE(processes_of(greet.pid(), listening).serving.empty());
}

}  // namespace
}  // namespace test
