// Who may connect to the FastCGI route, and what makes greet a responder:
// FCGI_WEB_SERVER_ADDRS for TCP peers, a listening socket as standard
// input (blocking or not), a connected one making a CGI request.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"

namespace test {
namespace {

// ---- Who may connect ---------------------------------------------------------

// FCGI_WEB_SERVER_ADDRS admits the TCP peers it lists; a refused peer sees
// its connection closed unanswered. Unix sockets are the file's business.
TEST(FastcgiPeers, OnlyListedTcpPeersAreServed)
{
    struct peer_case {
        const char* list;  // null: not set
        const char* from;
        bool served;
    };
    const std::array<peer_case, 9> cases = {{
        {nullptr, "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {" 127.0.0.3 , 127.0.0.2", "127.0.0.2", true},
        {"\t127.0.0.2\t ,127.0.0.3", "127.0.0.2", true},
        {"127.0.0.3, 127.0.0.2 ", "127.0.0.2", true},
        {"127.0.0.3,127.0.0.2", "127.0.0.4", false},
        {"", "127.0.0.1", false},
        {"::1,not-an-address", "127.0.0.1", false},
    }};
    for (const peer_case& c : cases) {
        SCOPED_TRACE(std::string(c.list != nullptr ? c.list : "(not set)") + " from " + c.from);
        std::vector<std::string> env;
        if (c.list != nullptr)
            env.push_back(std::string("FCGI_WEB_SERVER_ADDRS=") + c.list);
        const listener l = tcp_listener();
        responder greet(l, env);
        greet.allow_log("refused ");
        const descriptor s = connect_to(l, c.from);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        const std::string got = receive(s, 0, c.served ? ending::orderly : ending::reset_allowed);
        if (c.served) {
            expect_answer(records_of(got), 1, test::page("Ann Smith"));
        } else {
            EXPECT_EQ(got, "");
            EXPECT_TRUE(greet.wait_for_log(
                std::string("greet: refused ") + c.from + ": not in FCGI_WEB_SERVER_ADDRS"))
                << greet.log();
        }
    }
    const listener l = unix_listener();
    const responder greet(l, {"FCGI_WEB_SERVER_ADDRS=127.0.0.2"});
    const descriptor s = connect_to(l);
    send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
    expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
}

// ---- The mode --------------------------------------------------------------

// Only a listening socket makes greet a responder: a connected socket as
// standard input (as some servers give a CGI program) is a CGI request.
TEST(FastcgiMode, AConnectedSocketIsACgiRequest)
{
    std::array<int, 2> pair {};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    const descriptor ours(pair[0]);
    const test::pipe_fds out = test::make_pipe();
    const pid_t pid = test::spawn_greet({"CONTENT_LENGTH=14"}, {pair[1], out.write, -1});
    close(pair[1]);
    close(out.write);
    send_bytes(ours, "name=Ann+Smith");
    EXPECT_EQ(test::read_all(out.read), test::page("Ann Smith"));
    close(out.read);
    EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
}

// A server may hand its listener over non-blocking (a socket unit with
// NonBlocking=, a supervisor that polls it too): an accept with nothing
// waiting then fails at once, and greet must wait for the next
// connection rather than end.
TEST(FastcgiMode, WaitsOnANonBlockingListener)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "Unix");
        const listener l = tcp ? tcp_listener() : unix_listener();
        ASSERT_EQ(fcntl(l.socket.fd(), F_SETFL, fcntl(l.socket.fd(), F_GETFL) | O_NONBLOCK), 0);
        const responder greet(l);
        usleep(50000);  // greet's first accept finds no connection
        siginfo_t ended {};
        ASSERT_EQ(
            waitid(P_PID, static_cast<id_t>(greet.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
        ASSERT_EQ(ended.si_pid, 0) << "greet ended with no connection waiting";
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    }
}

// ---- The settings ------------------------------------------------------------

// A setting greet cannot take is refused before it serves anything: one
// line on standard error saying which and why, and status 2.
TEST(FastcgiSettings, ABadSettingIsRefusedInOneLine)
{
    struct bad_case {
        const char* setting;
        const char* line;
    };
    const std::vector<bad_case> cases = {
        {"GREET_MAX_PROCESSES=lots",
            "greet: GREET_MAX_PROCESSES=lots: not a whole number of connection processes from 1 "
            "to 65536\n"},
        {"GREET_REQUEST_SECONDS=0",
            "greet: GREET_REQUEST_SECONDS=0: not a whole number of seconds from 1 to 3600\n"},
        {"GREET_IDLE_SECONDS=",
            "greet: GREET_IDLE_SECONDS=: not a whole number of seconds from 1 to "
            "86400\n"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.setting);
        const listener l = unix_listener();
        const test::pipe_fds out = test::make_pipe();
        const test::pipe_fds err = test::make_pipe();
        const pid_t pid = test::spawn_greet({c.setting}, {l.socket.fd(), out.write, err.write});
        close(out.write);
        close(err.write);
        EXPECT_EQ(test::read_all(err.read), c.line);
        EXPECT_EQ(test::read_all(out.read), "");
        close(out.read);
        close(err.read);
        const int status = test::wait_status_within(pid, responder::stop_ms, "greet, refusing");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    }
}

// The bound on processes is never above what the process may have: with
// RLIMIT_NPROC at 40 the default bound comes down to fit, which greet says
// as it starts and GET_VALUES gives; one set above it is refused.
TEST(FastcgiSettings, TheBoundFitsTheProcessesTheSystemAllows)
{
    test::child_limits limits;
    limits.processes = 40;
    {
        const listener l = unix_listener();
        responder greet(l, {}, nullptr, limits);
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_REQS", "")));
        shutdown(s.fd(), SHUT_WR);
        const std::vector<fcgi::decoded> records = records_of(receive(s));
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(fcgi::pairs_of(records[0].content), (params_list {{"FCGI_MAX_REQS", "38"}}));
        EXPECT_TRUE(greet.wait_for_log("started: 38 processes at most")) << greet.log();
        EXPECT_TRUE(greet.wait_for_log("(lowered to what the system allows)")) << greet.log();
    }
    const listener l = unix_listener();
    const test::pipe_fds err = test::make_pipe();
    const pid_t pid
        = test::spawn_greet({"GREET_MAX_PROCESSES=100"}, {l.socket.fd(), -1, err.write}, limits);
    close(err.write);
    EXPECT_EQ(test::read_all(err.read),
        "greet: GREET_MAX_PROCESSES=100: more than the 38 connection processes the system leaves "
        "room for\n");
    close(err.read);
    const int status = test::wait_status_within(pid, responder::stop_ms, "greet, refusing");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
}

}  // namespace
}  // namespace test
