// Reloading the FastCGI route with SIGHUP: the program at the path greet
// was started from takes the starter's place, in the same process, on the
// same listener. Nothing is refused or dropped: a request in the middle of
// coming in is answered by the process that has it, a kept connection
// waiting with the accepting process is handed to the new program, and
// the old processes end once what they hold is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "fastcgi_fixture.h"
#include "proc.h"

namespace test {
namespace {

TEST(FastcgiReload, LosesNothingAndTheOldProcessesEnd)
{
    // A reload runs the program at its path, which only the runner can.
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l, brief_settings({"GREET_IDLE_SECONDS=60", "GREET_RETIRE_SECONDS=600"}));
    greet.allow_log("reloading: ");
    // A kept connection, handed back to wait with the accepting process.
    const descriptor kept = connect_to(l);
    send_bytes(kept, fcgi::encode(post("name=Kept", 1, fcgi::keep_conn)));
    expect_answer(records_of(receive(kept, 1)), 1, test::page("Kept"));
    ASSERT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U);
    // A request in the middle of coming in.
    const descriptor half = connect_to(l);
    const std::string request = fcgi::encode(post("name=Half"));
    send_bytes(half, request.substr(0, request.size() / 2));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    const pid_t old_accepting = wait_for_accepting(greet.pid(), listening);
    const std::vector<pid_t> old_idle = processes_of(greet.pid(), listening).idle;

    kill(greet.pid(), SIGHUP);
    ASSERT_TRUE(greet.wait_for_log("greet: reloading: ")) << greet.log();
    // The new program says it has started, in the same process.
    const std::string log_before = greet.log();
    ASSERT_TRUE(greet.wait_for_log("greet: started: ", 20000));
    for (int tries = 0; tries < 20000; ++tries) {
        const std::string now = greet.log();
        if (now.find("greet: started: ", now.find("greet: reloading: ")) != std::string::npos)
            break;
        usleep(1000);
    }
    EXPECT_NE(greet.log().find("greet: started: ", greet.log().find("greet: reloading: ")),
        std::string::npos)
        << "no start after the reload: " << greet.log();

    // The half request's process answers it in full, then closes.
    send_bytes(half, request.substr(request.size() / 2));
    expect_answer(records_of(receive(half)), 1, test::page("Half"));
    // The kept connection's next request is served, by the new program.
    send_bytes(kept, fcgi::encode(post("name=Again", 2, fcgi::keep_conn)));
    expect_answer(records_of(receive(kept, 1)), 2, test::page("Again"));
    // A new connection too.
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
    // The old processes end, and a new accepting process serves.
    EXPECT_TRUE(ends(old_accepting)) << "the old accepting process lived on";
    EXPECT_TRUE(ends(serving[0])) << "the old connection process lived on";
    for (const pid_t pid : old_idle)
        EXPECT_TRUE(ends(pid)) << pid << ", idle before the reload, lived on";
    EXPECT_NE(wait_for_accepting(greet.pid(), listening), old_accepting);
}

// A process the old program left holding a peer that never finishes its
// request is cut at the request's deadline, timed by itself.
TEST(FastcgiReload, AStuckPeerEndsAtItsDeadline)
{
    // A reload runs the program at its path, which only the runner can.
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l, brief_settings());
    greet.allow_log("reloading: ");
    const descriptor stuck = connect_to(l);
    const std::string request = fcgi::encode(post("name=Stuck"));
    send_bytes(stuck, request.substr(0, request.size() / 2));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    kill(greet.pid(), SIGHUP);
    EXPECT_EQ(receive(stuck), "");
    EXPECT_TRUE(ends(serving[0])) << "the old process outlived its deadline";
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// Under a service manager: READY=1 once greet serves, RELOADING=1 when a
// reload begins and READY=1 again from the new program, whose descriptors
// below the notification socket's place are taken then, and after it the
// pool's state. A manager that never hears the second READY=1 waits on
// the reload until its time-out, and again at each reload after.
TEST(FastcgiReload, TellsTheServiceManagerItIsReadyAgain)
{
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const std::string path
        = "/tmp/greet-notify-" + std::to_string(getpid()) + "-" + std::to_string(::time(nullptr));
    const descriptor manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), &address.sun_path[0]);
    ASSERT_EQ(bind(manager.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Each message in turn, within a bound; "" when none came.
    const auto next_message = [&manager]() {
        pollfd p = {manager.fd(), POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return std::string();
        std::array<char, 512> got {};
        const ssize_t n = recv(manager.fd(), got.data(), got.size(), 0);
        return std::string(got.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    const auto wait_for = [&next_message](std::string_view head) {
        for (std::string m = next_message(); !m.empty(); m = next_message())
            if (m.rfind(head, 0) == 0)
                return true;
        return false;
    };
    const listener l = unix_listener();
    responder greet(l, brief_settings({"NOTIFY_SOCKET=" + path}));
    greet.allow_log("reloading: ");
    EXPECT_TRUE(wait_for("READY=1")) << "not ready at the start";
    kill(greet.pid(), SIGHUP);
    EXPECT_TRUE(wait_for("RELOADING=1\nMONOTONIC_USEC=")) << "no word of the reload";
    EXPECT_TRUE(wait_for("READY=1")) << "not ready again after the reload: " << greet.log();
    EXPECT_TRUE(wait_for("STATUS=")) << "no state of the pool after the reload";
    unlink(path.c_str());
}

// Kept connections that a reload finds idle in their processes, a moment
// after their answers (before any goes back to the accepting process), as
// a server that keeps them leaves them between two requests; some with
// each request's STDIN end coming after its answer, as Apache sends it, or
// never, as Apache may. Each old process lets its connection linger for half the stop's
// time and ends; no request times out in it (the request deadline is far
// longer than the test waits).
TEST(FastcgiReload, KeptConnectionsIdleInTheirProcessesEnd)
{
    if (const char* why = under_runner(); why != nullptr)
        GTEST_SKIP() << why;
    const std::size_t header_size = 8;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    responder greet(l);
    greet.allow_log("reloading: ");
    std::vector<descriptor> kept;
    kept.reserve(6);
    for (int i = 0; i < 6; ++i)
        kept.push_back(connect_to(l));
    for (unsigned id = 1; id <= 2; ++id) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const std::string request = fcgi::encode(post("name=Kept", id, fcgi::keep_conn));
            const std::size_t first = i % 3 == 0 ? request.size() : request.size() - header_size;
            send_bytes(kept[i], request.substr(0, first));
            expect_answer(records_of(receive(kept[i], 1)), id, test::page("Kept"));
            if (i % 3 == 1)
                send_bytes(kept[i], request.substr(first));
        }
    }
    const std::vector<pid_t> old = processes_of(greet.pid(), listening).serving;
    kill(greet.pid(), SIGHUP);
    EXPECT_EQ(old.size(), kept.size()) << "each kept connection still in its process";
    ASSERT_TRUE(greet.wait_for_log("greet: reloading: ")) << greet.log();
    // One more request as the connections linger, its STDIN's end left
    // out: answered, and the connection then closed all the same.
    const std::string another = fcgi::encode(post("name=Bo", 3, fcgi::keep_conn));
    send_bytes(kept[2], another.substr(0, another.size() - header_size));
    expect_answer(records_of(receive(kept[2], 1)), 3, test::page("Bo"));
    // Well before the request deadline (60 s), which would end them too.
    EXPECT_EQ(outliving(old).size(), 0U) << "processes that held kept connections lived on";
    for (descriptor& s : kept)
        EXPECT_EQ(receive(s), "") << "anything but the close";
}

}  // namespace
}  // namespace test
