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
        const responder greet(l, env);
        const descriptor s = connect_to(l, c.from);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        const std::string got = receive(s, 0, c.served ? ending::orderly : ending::reset_allowed);
        if (c.served)
            expect_answer(records_of(got), 1, test::page("Ann Smith"));
        else
            EXPECT_EQ(got, "");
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

}  // namespace
}  // namespace test
