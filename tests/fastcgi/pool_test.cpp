// The pool of connection processes, on short settings: retirement by count
// and by age, processes killed from outside replaced, and the starter's
// count of idle processes, which rests on what each says of itself alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "proc.h"

namespace test {
namespace {

// A process serves 3 connections and ends; its successor is there before
// the next connection needs it, and every connection is answered.
TEST(FastcgiPool, ARetiredProcessHasASuccessor)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, brief_settings());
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
        EXPECT_LE(count, brief_retire_connections) << pid;
        if (count == brief_retire_connections) {
            EXPECT_TRUE(ends(pid)) << pid << " served its share and lived on";
            ++retired;
        }
    }
    EXPECT_GE(served.size(), 10U);
    EXPECT_GT(retired, 0);
    EXPECT_FALSE(wait_for_idle(greet.pid(), listening).empty()) << "no successor waits";
}

// A process that has lived its time ends: an idle one at once, one that
// serves a kept connection once the request in progress is answered. The
// connection is not closed (the server may be sending its next request on
// it) but goes back to wait with the accepting process, and is served on.
// Successors take their place.
TEST(FastcgiPool, AProcessRetiresByAge)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, brief_settings());
    const std::vector<pid_t> first = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(first.empty());
    const descriptor kept = connect_to(l);
    const auto ask = [&] {
        send_bytes(kept, fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)));
        expect_answer(records_of(receive(kept, 1)), 1, test::page("Ann Smith"));
    };
    ask();
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    // Requests every 300 ms, well within the wait a kept connection has in
    // its process, each answered, until the process that had it has ended.
    bool retired = false;
    for (int i = 0; i < 100 && !retired; ++i) {
        ask();
        usleep(300000);
        retired = ended(serving[0]);
    }
    EXPECT_TRUE(retired) << "the process serving the kept connection outlived its age";
    for (const pid_t pid : first)
        EXPECT_TRUE(ends(pid)) << pid << " outlived its age";
    ask();
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// Connection processes killed while they wait (from outside: an
// administrator, the kernel short of memory) are replaced: the requests
// after every idle one was killed are each answered, and the starter says
// what ended them.
TEST(FastcgiPool, KilledIdleProcessesAreReplaced)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l, {"GREET_SPARE_PROCESSES=4"});
    greet.allow_log("connection process ");
    std::vector<pid_t> idle;
    for (int tries = 0; tries < 60000 && idle.size() < 4; ++tries) {
        idle = processes_of(greet.pid(), listening).idle;
        usleep(1000);
    }
    ASSERT_EQ(idle.size(), 4U);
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
    const std::string line = "connection process " + std::to_string(idle[0]) + " ended by signal "
        + std::to_string(SIGKILL) + " (SIGKILL) after ";
    EXPECT_TRUE(greet.wait_for_log(line)) << greet.log();
}

// The writable shared pages a connection process has, from its maps.
std::vector<std::pair<unsigned long, unsigned long>> shared_pages(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::pair<unsigned long, unsigned long>> found;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string mode;
        fields >> range >> mode;
        if (mode.size() == 4 && mode[3] == 's') {
            const std::size_t dash = range.find('-');
            found.emplace_back(std::stoul(range.substr(0, dash), nullptr, 16),
                std::stoul(range.substr(dash + 1), nullptr, 16));
        }
    }
    return found;
}

// A connection process taken over by a request can write whatever it
// likes into the memory it shares with the starter (written here as root
// through /proc, into every shared page it has): the starter still forks
// what is needed, never more than its bound, and every request is
// answered.
TEST(FastcgiPool, NothingWrittenIntoSharedMemoryStopsTheStarter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    // An emulator's memory is its own, greet's inside it.
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l, {"GREET_MAX_PROCESSES=8", "GREET_SPARE_PROCESSES=2"});
    greet.allow_log("connection process ");
    const std::vector<pid_t> idle = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(idle.empty());
    const pid_t taken = idle[0];
    const int mem = open(("/proc/" + std::to_string(taken) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mem, 0) << std::strerror(errno);
    const std::vector<std::pair<unsigned long, unsigned long>> pages = shared_pages(taken);
    ASSERT_FALSE(pages.empty()) << "no shared page to write";
    for (const auto& [from, to] : pages) {
        // The most an int can count, and every other byte as high too.
        const std::string garbage(to - from, '\x7F');
        (void)!pwrite(mem, garbage.data(), garbage.size(), static_cast<off_t>(from));
    }
    close(mem);
    // Every idle process killed: the starter must see for itself that
    // none is left, whatever the pages say.
    const std::vector<pid_t> killed = processes_of(greet.pid(), listening).idle;
    for (const pid_t pid : killed)
        kill(pid, SIGKILL);
    for (const pid_t pid : killed)
        ASSERT_TRUE(ends(pid));
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
        if (HasFailure())
            return;
        EXPECT_LE(children_of(greet.pid()).size(), 8U + 1U) << "more processes than the bound";
    }
}

}  // namespace
}  // namespace test
