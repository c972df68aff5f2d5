// The FastCGI route's processes: what each holds and may do, how many
// there are at most, and that a peer that misbehaves, a forbidden call or
// a killed process takes nothing from the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "proc.h"

namespace test {
namespace {

// A connection with a request begun holds a process, and nothing stops a
// peer from opening them faster than they end: no more than the
// FCGI_MAX_REQS that GET_VALUES_RESULT gives are served at once (the
// processes there may be), the rest wait, and are served as earlier ones
// end.
TEST(FastcgiConfinement, HoldsNoMoreProcessesThanItsMaxReqs)
{
    const listener l = unix_listener();
    // A first record's deadline far longer than the test.
    responder greet(l, {"GREET_MAX_PROCESSES=100", "GREET_FIRST_RECORD_SECONDS=600"});
    std::size_t most = 0;
    {
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_REQS", "")));
        shutdown(s.fd(), SHUT_WR);
        const std::vector<fcgi::decoded> records = records_of(receive(s));
        ASSERT_EQ(records.size(), 1U);
        const params_list values = fcgi::pairs_of(records[0].content);
        ASSERT_EQ(values.size(), 1U);
        most = std::stoul(values[0].second);
    }
    ASSERT_EQ(most, 100U);
    const std::size_t count = most + 100;
    greet.allow_log("bound reached: ");
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 64));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < count + 64)
        GTEST_SKIP() << "this test process may not open " << count << " connections";

    std::vector<descriptor> connections;
    connections.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        connections.push_back(connect_to(l));
        send_bytes(connections.back(), fcgi::begin(1));
    }
    // The accepting process, and a process for each connection served.
    const std::string listening = socket_name(l.socket);
    wait_for_serving(greet.pid(), listening, most);
    usleep(100000);  // room for any more to start
    EXPECT_EQ(children_of(greet.pid()).size(), most + 1);
    EXPECT_TRUE(
        greet.wait_for_log("bound reached: all 100 processes are busy, new connections wait"))
        << greet.log();

    // The first BEGIN_REQUEST has gone already.
    const std::size_t begin_size = fcgi::begin(1).size();
    for (std::size_t i = 0; i < count; ++i)
        send_bytes(connections[i],
            fcgi::encode(post("name=Visitor+" + std::to_string(i))).substr(begin_size));
    for (std::size_t i = 0; i < count; ++i) {
        const fcgi::answer a = fcgi::answer_for(records_of(receive(connections[i])), 1);
        ASSERT_EQ(a.out, test::page("Visitor " + std::to_string(i)));
        ASSERT_EQ(a.ends, 1);
    }
}

// The most a TCP socket's send buffer grows to on this machine (the last
// of net.ipv4.tcp_wmem's three figures), or 0 when it cannot be read.
std::size_t tcp_send_buffer_limit()
{
    std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t usual = 0;
    std::size_t most = 0;
    sizes >> least >> usual >> most;
    return most;
}

// Peers that misbehave in the middle of a connection each hold their own
// process and nothing else: one that stops reading a long answer (its
// process waits in a write), one that never finishes its request, one
// that resets the connection in the middle of the answer. A request
// beside them is served, and each process lets its connection go when
// the connection ends.
TEST(FastcgiConfinement, APeerThatStopsHoldsOnlyItsOwnProcess)
{
    // A page more than the sockets take unread: a TCP sender's buffer grows
    // up to the machine's tcp_wmem limit (4 MiB on Debian) while the
    // receiver's, fixed small here, does not grow unread; a Unix socket
    // takes far less.
    const std::size_t quotes = std::max<std::size_t>(300000, tcp_send_buffer_limit() / 3);
    const std::string request = fcgi::encode(post("name=" + std::string(quotes, '"')));
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "Unix");
        const listener l = tcp ? tcp_listener() : unix_listener();
        const std::string listening = socket_name(l.socket);
        const responder greet(l);
        {
            const descriptor unread = connect_to(l, "127.0.0.1", 16384);
            for (std::string_view rest = request; !rest.empty();) {
                const ssize_t n = send(unread.fd(), rest.data(), rest.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;  // the responder has stopped reading: its writes wait
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            const descriptor unfinished = connect_to(l);
            send_bytes(
                unfinished, fcgi::begin(1) + fcgi::record(fcgi::params, 1, fcgi::pair("A", "b")));
            {
                // Closed with unread bytes and no lingering: a reset, over TCP.
                const descriptor reset = connect_to(l);
                send_bytes(reset, request.substr(0, 20000));
                std::array<char, 512> some {};
                ASSERT_GT(read(reset.fd(), some.data(), some.size()), 0);
                const linger abrupt = {1, 0};
                setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            }
            // The two connections left.
            const std::vector<pid_t> held = wait_for_serving(greet.pid(), listening, 2);

            const descriptor beside = connect_to(l);
            send_bytes(beside, fcgi::encode(post("name=Beside")));
            expect_answer(records_of(receive(beside)), 1, test::page("Beside"));
            EXPECT_EQ(wait_for_serving(greet.pid(), listening, 2), held);
        }
        EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U)
            << "a process held on to its connection";
    }
}

// Why the confinement cannot be seen here, or null when it can.
const char* why_not_confined()
{
    if (!expect_confined())
        return "built without confinement";
    if (seccomp_mode(0) != 0)
        return "the tests run under seccomp already: strict mode cannot be entered";
    return nullptr;
}

// Three kinds of process, each holding what its job needs: the starter
// holds the listener, its standard output and error, the socket pair's two
// ends, the pool's pipe and what says a child has ended, without a filter
// (it forks); the accepting
// process holds the listener and the pair's passing end under a filter;
// a connection process holds the pair's taking end, the pipe's writing
// end and, while it serves, its connection alone, under a filter of its
// own, with a limit that leaves no room for a second connection. All are
// under no_new_privs.
TEST(FastcgiConfinement, EachProcessHoldsOnlyWhatItNeeds)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {"GREET_MAX_WAITING=100"});
    if (!test::children_shown())
        GTEST_SKIP() << "this kernel does not list a process's children";
    const descriptor s = connect_to(l);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    send_bytes(s, request.substr(0, request.size() - 20));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    const pid_t connection = serving[0];
    const pid_t accepting = wait_for_accepting(greet.pid(), listening);
    const std::vector<pid_t> idle = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(idle.empty()) << "no process ready for the next connection";

    const pid_t starter = greet.pid();
    EXPECT_EQ(seccomp_mode(starter), 0) << "the starter";
    for (const pid_t pid : {accepting, connection, idle[0]}) {
        EXPECT_EQ(seccomp_mode(pid), 2) << pid;
        EXPECT_EQ(status_field(pid, "Seccomp_filters"), "1") << pid;
    }
    for (const pid_t pid : {starter, accepting, connection, idle[0]})
        EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1") << pid;
    // The starter's own ten, its hard limit left as it came (room for the
    // accepting process's, which it sets itself: the connections that may
    // wait with it, and its own few).
    EXPECT_EQ(descriptor_limit(starter).substr(0, 3), "10 ");
    EXPECT_EQ(descriptor_limit(accepting), "116 116");
    EXPECT_EQ(descriptor_limit(connection), "3 3");

    // What each descriptor is, by kind: "socket", "pipe", "anon_inode",
    // or "listener" for the listener itself.
    const auto kinds = [&](pid_t pid) {
        std::map<int, std::string> kind;
        for (const auto& [fd, target] : open_descriptors(pid))
            kind[fd] = target == listening ? "listener" : target.substr(0, target.find(':'));
        return kind;
    };
    using kind_map = std::map<int, std::string>;
    // The responder's standard output and error are pipes here.
    EXPECT_EQ(kinds(starter),
        (kind_map {{0, "listener"}, {1, "pipe"}, {2, "pipe"}, {3, "socket"}, {4, "pipe"},
            {5, "socket"}, {6, "pipe"}, {7, "anon_inode"}}));
    // Its epoll set at 2.
    EXPECT_EQ(kinds(accepting), (kind_map {{0, "listener"}, {1, "socket"}, {2, "anon_inode"}}));
    EXPECT_EQ(kinds(connection), (kind_map {{0, "socket"}, {1, "socket"}, {2, "pipe"}}));
    EXPECT_EQ(kinds(idle[0]), (kind_map {{1, "socket"}, {2, "pipe"}}));
    // The pair's ends: the starter's 3 and 5, the connection process's 1
    // the taking end, the accepting process's 1 the passing end; the
    // pipe's writing end, the starter's 4, the connection process's 2.
    const std::map<int, std::string> starting = open_descriptors(starter);
    EXPECT_EQ(open_descriptors(connection).at(1), starting.at(3));
    EXPECT_EQ(open_descriptors(idle[0]).at(1), starting.at(3));
    EXPECT_EQ(open_descriptors(accepting).at(1), starting.at(5));
    EXPECT_EQ(open_descriptors(connection).at(2), starting.at(4));

    send_bytes(s, request.substr(request.size() - 20));
    expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
}

// Nothing of greet's outlives the process the server started: the
// accepting process, which holds the listener, and the connection
// processes end with it, however it ends.
TEST(FastcgiConfinement, EveryProcessEndsWithTheStarter)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    std::vector<pid_t> children;
    {
        const responder greet(l);
        wait_for_accepting(greet.pid(), listening);
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::begin(1));
        wait_for_serving(greet.pid(), listening, 1);
        // And an idle one beside it: the starter may still be forking
        // them (slowly, under an emulator) when the first takes the
        // connection.
        wait_for_idle(greet.pid(), listening);
        children = children_of(greet.pid());
        kill(greet.pid(), SIGKILL);
    }
    ASSERT_GE(children.size(), 3U);
    for (const pid_t child : outliving(children))
        ADD_FAILURE() << child << " outlived the starter";
}

// A killed accepting process is replaced by the starter: the listener
// goes on being served.
TEST(FastcgiConfinement, AKilledAcceptingProcessIsReplaced)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l);
    greet.allow_log("accepting process ");
    for (int round = 0; round < 2; ++round) {
        const pid_t accepting = wait_for_accepting(greet.pid(), listening);
        ASSERT_GT(accepting, 0);
        kill(accepting, SIGKILL);
        ASSERT_TRUE(ends(accepting));
        EXPECT_TRUE(greet.wait_for_log(
            "accepting process " + std::to_string(accepting) + " ended by signal 9 (SIGKILL)"))
            << greet.log();
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
        EXPECT_NE(wait_for_accepting(greet.pid(), listening), accepting);
    }
}

// A forbidden system call in one connection's process ends that process
// (the connection closes unanswered); the connection open beside it and
// the next one are served. Forbidden are calls of no use to it, and the
// allowed calls on descriptors other than the one each is for.
TEST(FastcgiConfinement, AForbiddenCallEndsOneConnectionAlone)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const std::string ok = test::crlf("ok\n");
    for (const char* cue : {"getppid", "write 1", "read 2", "close 1"}) {
        SCOPED_TRACE(cue);
        const listener l = unix_listener();
        responder forbidding(l, {}, GREET_FORBIDDEN_PATH);
        forbidding.allow_log("connection process ");
        const descriptor beside = connect_to(l);
        send_bytes(beside, fcgi::begin(1, fcgi::responder, fcgi::keep_conn));
        const descriptor bad = connect_to(l);
        send_bytes(bad, fcgi::encode(post(cue)));
        EXPECT_EQ(receive(bad), "");
        EXPECT_TRUE(forbidding.wait_for_log(
            "ended by signal " + std::to_string(SIGSYS) + " (SIGSYS, a call its filter forbids)"))
            << forbidding.log();

        send_bytes(beside,
            fcgi::stream(fcgi::params, 1, fcgi::pair("CONTENT_LENGTH", "2"))
                + fcgi::stream(fcgi::stdin_stream, 1, "ok"));
        expect_answer(records_of(receive(beside, 1)), 1, ok);
        const descriptor next = connect_to(l);
        send_bytes(next, fcgi::encode(post("fine")));
        expect_answer(records_of(receive(next)), 1, ok);
    }
}

// A process taken over by a request can hand the accepting process, as a
// connection to watch, whatever it holds: what is no connection is closed
// there, and nothing else changes.
TEST(FastcgiConfinement, OnlyAConnectionIsTakenBack)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const std::string ok = test::crlf("ok\n");
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder forbidding(l, {}, GREET_FORBIDDEN_PATH);
    // Each before anything else comes: a pair's end that waited would
    // only look like a connection once the next one is passed on it.
    for (const char* cue : {"hand back 1", "hand back 2"}) {
        SCOPED_TRACE(cue);
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post(cue)));
        expect_answer(records_of(receive(s)), 1, ok);
        const pid_t accepting = wait_for_accepting(forbidding.pid(), listening);
        for (int tries = 0; tries < 60000 && open_descriptors(accepting).size() > 3; ++tries)
            usleep(1000);
        EXPECT_EQ(open_descriptors(accepting).size(), 3U)
            << "the accepting process kept what it was handed";
    }
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("fine")));
    expect_answer(records_of(receive(next)), 1, ok);
}

// A connection process that asks for another connection while it holds
// one gets none: its limit leaves no room, so the kernel drops the
// descriptor (MSG_CTRUNC) and that connection closes unanswered. The
// forbidden page asks, on a body of "second", and answers with what came.
TEST(FastcgiConfinement, NoProcessHoldsTwoConnections)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const responder forbidding(l, {}, GREET_FORBIDDEN_PATH);
    const descriptor holder = connect_to(l);
    send_bytes(holder, fcgi::encode(post("second")));
    // Connections one at a time, each to the process that has waited
    // longest, until one reaches the holder's.
    int unanswered = 0;
    int answered = 0;
    std::string held;
    for (int i = 0; i < 100 && held.empty(); ++i) {
        const descriptor other = connect_to(l);
        // The dropped one may be closed before the request is sent.
        const std::string request = fcgi::encode(post("fine"));
        (void)!send(other.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        // The dropped one is closed with the request unread: a reset.
        const std::string got = receive(other, 0, ending::reset_allowed);
        if (got.empty()) {
            ++unanswered;
        } else {
            expect_answer(records_of(got), 1, test::crlf("ok\n"));
            ++answered;
        }
        pollfd p = {holder.fd(), POLLIN, 0};
        if (unanswered > 0 && poll(&p, 1, 1000) == 1)
            held = receive(holder);
    }
    EXPECT_EQ(unanswered, 1) << answered << " answered";
    expect_answer(records_of(held), 1, test::crlf("dropped\n"));
}

// The bytes of a process's writable memory, from its maps, read as root
// through /proc.
std::string writable_memory(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string all;
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string mode;
        fields >> range >> mode;
        if (mode.size() < 2 || mode[1] != 'w')
            continue;
        const std::size_t dash = range.find('-');
        const unsigned long from = std::stoul(range.substr(0, dash), nullptr, 16);
        const unsigned long to = std::stoul(range.substr(dash + 1), nullptr, 16);
        // A sanitizer's shadow, terabytes reserved, holds states, not bytes.
        if (to - from > (1UL << 30))
            continue;
        std::string bytes(to - from, '\0');
        const ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
        if (n > 0)
            all.append(bytes, 0, static_cast<std::size_t>(n));
    }
    if (mem >= 0)
        close(mem);
    return all;
}

// A connection's bytes are wiped when it ends: the process that served it,
// waiting for the next, holds nothing of the visitor in its memory, as it
// came (the body, the params) or as the page showed it.
TEST(FastcgiConfinement, AVisitorsBytesAreGoneOnceTheConnectionEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root";
    // An emulator holds copies of what it read and wrote for greet.
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
#ifdef GREET_INSTRUMENTED
    GTEST_SKIP() << "a sanitizer's runtime leaves copies of the bytes below the stack greet wipes";
#endif
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l);
    fcgi::request r = post("name=Zuzanna+Quux+7781");
    r.params.emplace_back("HTTP_X_VISITOR", "Quillon-Marsh-3344");
    const std::string request = fcgi::encode(r);
    const descriptor s = connect_to(l);
    send_bytes(s, request.substr(0, request.size() - 10));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    send_bytes(s, request.substr(request.size() - 10));
    expect_answer(records_of(receive(s)), 1, test::page("Zuzanna Quux 7781"));
    // Idle again: nothing at its descriptor 0.
    for (int tries = 0; tries < 60000 && descriptor_zero(serving[0]).rfind("socket:", 0) == 0;
         ++tries)
        usleep(1000);
    ASSERT_EQ(descriptor_zero(serving[0]), "") << "the process still holds the connection";
    const std::string memory = writable_memory(serving[0]);
    ASSERT_FALSE(memory.empty()) << "its memory could not be read";
    for (const char* left : {"Zuzanna", "Quux+7781", "Quux 7781", "Quillon-Marsh"})
        EXPECT_EQ(memory.find(left), std::string::npos) << left << " is still in its memory";
}

}  // namespace
}  // namespace test
