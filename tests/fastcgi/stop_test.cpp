// Stopping the FastCGI route with SIGTERM, to the starter alone or to
// every process: no connection lost that the stop's time lets finish,
// none held past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "proc.h"

namespace test {
namespace {

// ---- Stopping: SIGTERM loses no connection ----------------------------

// Who gets SIGTERM: the starter alone (an init script, a supervisor) or
// every process of greet's at once (a service manager's stop).
enum class stop_by { starter, all };

constexpr std::array<stop_by, 2> stop_ways = {stop_by::starter, stop_by::all};

const char* stop_name(stop_by who)
{
    return who == stop_by::starter ? "SIGTERM to the starter" : "SIGTERM to every process";
}

// Sends SIGTERM as who says and returns greet's processes as they were.
std::vector<pid_t> stop(pid_t starter, stop_by who)
{
    // A connection greet dropped must fail the test, not end it.
    (void)std::signal(SIGPIPE, SIG_IGN);
    std::vector<pid_t> all = children_of(starter);
    all.push_back(starter);
    for (const pid_t pid : all) {
        if (who == stop_by::all || pid == starter)
            kill(pid, SIGTERM);
    }
    return all;
}

// The starter ends by itself with status 0, and every process of greet's
// has gone with it.
void expect_stopped(responder& greet, const std::vector<pid_t>& all, int ms = responder::stop_ms)
{
    const int status = greet.wait(ms);
    EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    for (const pid_t pid : outliving(all))
        ADD_FAILURE() << pid << " outlived the stop";
}

// Connections waiting to be accepted on a TCP listener (the kernel gives
// a listening socket's accept queue as tcpi_unacked).
unsigned accept_queue(const listener& l)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (getsockopt(l.socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_unacked;
}

// A request in the middle of coming in is answered in full once the rest
// comes after the stop; its kept connection then lingers as an idle one
// does (half the stop's time) and closes in order, once its STDIN has
// ended. greet's own build is used: its time-outs are far longer than the
// test waits, so a close is the stop's.
TEST(FastcgiStop, ARequestHalfSentIsAnsweredInFull)
{
    const std::size_t header_size = 8;
    const std::string request = fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn));
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        responder greet(l, {"GREET_STOP_SECONDS=4"});
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() / 2));
        wait_for_serving(greet.pid(), listening, 1);
        const std::vector<pid_t> all = stop(greet.pid(), who);
        // Time for every process to see the signal before the rest comes.
        usleep(300000);
        // Apache sends STDIN's end after the answer has come: greet reads
        // it before it closes, or that last write would fail.
        const std::size_t half = request.size() / 2;
        send_bytes(s, request.substr(half, request.size() - header_size - half));
        const std::string got = receive(s, 1);
        expect_answer(records_of(got), 1, test::page("Ann Smith"));
        send_bytes(s, request.substr(request.size() - header_size));
        EXPECT_EQ(receive(s), "") << "anything but the close";
        expect_stopped(greet, all);
    }
}

// A kept connection idle between requests when the stop comes lingers
// for half the stop's time: a request that comes then is answered, and the
// connection closed with the answer; one that stays idle is closed in
// order (no request of the peer's is left unread: a reset would say so).
// The requests answered on it before are all there; also where each
// request's empty STDIN record comes after its answer, as Apache sends it.
TEST(FastcgiStop, AnIdleKeptConnectionLingersForOneMoreRequest)
{
    const std::size_t header_size = 8;
    for (const bool another : {false, true}) {
        for (const bool stdin_end_after : {false, true}) {
            for (const stop_by who : stop_ways) {
                SCOPED_TRACE(std::string(stop_name(who))
                    + (stdin_end_after ? ", STDIN's end after the answer" : "")
                    + (another ? ", another request" : ""));
                const listener l = unix_listener();
                const std::string listening = socket_name(l.socket);
                responder greet(l);
                const descriptor s = connect_to(l);
                for (unsigned id = 1; id <= 3; ++id) {
                    const std::string request
                        = fcgi::encode(post("name=Ann+Smith", id, fcgi::keep_conn));
                    const std::size_t first
                        = stdin_end_after ? request.size() - header_size : request.size();
                    send_bytes(s, request.substr(0, first));
                    expect_answer(records_of(receive(s, 1)), id, test::page("Ann Smith"));
                    send_bytes(s, request.substr(first));
                }
                wait_for_serving(greet.pid(), listening, 1);
                const std::vector<pid_t> all = stop(greet.pid(), who);
                if (another) {
                    send_bytes(s, fcgi::encode(post("name=Bo", 4, fcgi::keep_conn)));
                    // Answered, then closed.
                    expect_answer(records_of(receive(s)), 4, test::page("Bo"));
                } else {
                    EXPECT_EQ(receive(s), "") << "anything but the close";
                }
                expect_stopped(greet, all);
            }
        }
    }
}

// A connection the accepting process took before the stop, whose request
// comes once the stop has begun (the listener already given up), is
// answered: a server sends its request a moment after it connects, and
// the moment may fall either side of the stop. One that never sends is
// closed.
TEST(FastcgiStop, AConnectionTakenBeforeTheStopIsAnswered)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l);
    const descriptor late = connect_to(l);
    const descriptor silent = connect_to(l);
    ASSERT_TRUE(wait_for_waiting(greet.pid(), listening, 2));
    const pid_t accepting = wait_for_accepting(greet.pid(), listening);
    const std::vector<pid_t> all = stop(greet.pid(), stop_by::starter);
    for (int tries = 0; tries < 60000 && descriptor_zero(accepting) == listening; ++tries)
        usleep(1000);
    ASSERT_NE(descriptor_zero(accepting), listening) << "the listener was never given up";
    send_bytes(late, fcgi::encode(post("name=Ann+Smith")));
    expect_answer(records_of(receive(late)), 1, test::page("Ann Smith"));
    EXPECT_EQ(receive(silent), "");
    expect_stopped(greet, all);
}

// With every connection process busy, connections the accepting process
// has passed on wait in the pair: after the stop they are served as the
// busy ones end. Connections that come during the stop either get there
// too or stay in the listener's queue, where the next greet on the same
// listener answers them. None is lost.
TEST(FastcgiStop, ConnectionsPassedOnAreServed)
{
    const std::size_t busy = 50;
    const std::size_t passed = 20;
    const std::size_t during = 20;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t need = busy + passed + during + 64;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, need));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need)
        GTEST_SKIP() << "this test process may not open " << need << " connections";
    const std::size_t begin_size = fcgi::begin(1).size();
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = tcp_listener();
        const std::string listening = socket_name(l.socket);
        std::vector<descriptor> held;
        std::vector<descriptor> waiting;
        std::vector<pid_t> all;
        {
            responder greet(l,
                {"GREET_MAX_PROCESSES=50", "GREET_FIRST_RECORD_SECONDS=600",
                    "GREET_STOP_SECONDS=60"});
            greet.allow_log("bound reached: ");
            held.reserve(busy);
            for (std::size_t i = 0; i < busy; ++i) {
                held.push_back(connect_to(l));
                send_bytes(held.back(), fcgi::begin(1));
            }
            wait_for_serving(greet.pid(), listening, busy);
            for (std::size_t i = 0; i < passed; ++i) {
                waiting.push_back(connect_to(l));
                send_bytes(waiting.back(), fcgi::encode(post("name=Waiting+" + std::to_string(i))));
            }
            // All accepted, and so in the pair: no process is free.
            for (int tries = 0; tries < 60000 && accept_queue(l) > 0; ++tries)
                usleep(1000);
            ASSERT_EQ(accept_queue(l), 0U);
            all = stop(greet.pid(), who);
            for (std::size_t i = 0; i < during; ++i) {
                waiting.push_back(connect_to(l));
                send_bytes(waiting.back(),
                    fcgi::encode(post("name=Waiting+" + std::to_string(passed + i))));
            }
            for (std::size_t i = 0; i < busy; ++i)
                send_bytes(held[i],
                    fcgi::encode(post("name=Held+" + std::to_string(i))).substr(begin_size));
            for (std::size_t i = 0; i < busy; ++i) {
                const fcgi::answer a = fcgi::answer_for(records_of(receive(held[i])), 1);
                ASSERT_EQ(a.out, test::page("Held " + std::to_string(i)));
                ASSERT_EQ(a.ends, 1);
            }
            expect_stopped(greet, all);
        }
        // Those in the pair were answered before greet ended.
        for (std::size_t i = 0; i < passed; ++i) {
            pollfd p = {waiting[i].fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 1) << "connection " << i << " was passed on, not answered";
        }
        const responder next(l);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const fcgi::answer a = fcgi::answer_for(records_of(receive(waiting[i])), 1);
            EXPECT_EQ(a.out, test::page("Waiting " + std::to_string(i)));
            EXPECT_EQ(a.ends, 1);
        }
    }
}

// A peer that stops in the middle of its request does not keep greet from
// ending: once the stop's second is up, its connection is shut down
// unanswered, and greet ends cleanly, with every process of its own.
TEST(FastcgiStop, AStuckPeerDoesNotHoldItUp)
{
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        responder greet(l, {"GREET_STOP_SECONDS=1"});
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() / 2));
        wait_for_serving(greet.pid(), listening, 1);
        const std::vector<pid_t> all = stop(greet.pid(), who);
        EXPECT_EQ(receive(s), "");
        expect_stopped(greet, all);
    }
}

// A peer that keeps its request going, a byte at a time, holds its
// process through the stop no longer than the stop's time: then the
// starter cuts it, kills what is left, and ends, every process of its own
// with it.
TEST(FastcgiStop, ATricklingPeerIsCutOffAtTheStopBound)
{
    // A params record the peer never finishes.
    const std::string started
        = fcgi::begin(1) + fcgi::record(fcgi::params, 1, std::string(1000, 'p')).substr(0, 20);
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        responder greet(l, {"GREET_STOP_SECONDS=1"});
        const descriptor s = connect_to(l);
        send_bytes(s, started);
        wait_for_serving(greet.pid(), listening, 1);
        const std::vector<pid_t> all = stop(greet.pid(), who);
        // A byte every fifth of a second, until greet has ended or well
        // past the stop's time and the second after it.
        const int most_ms = 2000 + 20000;
        for (int waited = 0; waited < most_ms; waited += 200) {
            // Seen ended, and left for expect_stopped to wait for.
            siginfo_t ended {};
            if (waitid(P_PID, static_cast<id_t>(greet.pid()), &ended, WEXITED | WNOHANG | WNOWAIT)
                    == 0
                && ended.si_pid == greet.pid())
                break;
            (void)!send(s.fd(), "p", 1, MSG_NOSIGNAL);
            usleep(200000);
        }
        expect_stopped(greet, all, 1000);
    }
}

// A restart as an init script does it, with a peer stuck in the middle of
// its request: the old greet ends within the stop's time, and a new greet
// started on the same listener serves at once; the stuck peer's
// connection is shut down, unanswered.
TEST(FastcgiStop, ARestartWithAStuckPeerServesAtOnce)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const std::string request = fcgi::encode(post("name=Stuck"));
    const descriptor stuck = connect_to(l);
    {
        responder old(l, {"GREET_STOP_SECONDS=1"});
        send_bytes(stuck, request.substr(0, request.size() / 2));
        wait_for_serving(old.pid(), listening, 1);
        const std::vector<pid_t> all = stop(old.pid(), stop_by::starter);
        expect_stopped(old, all, 10000);
    }
    const responder next(l);
    const descriptor s = connect_to(l);
    send_bytes(s, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(s)), 1, test::page("Next"));
    EXPECT_EQ(receive(stuck), "");
}

}  // namespace
}  // namespace test
