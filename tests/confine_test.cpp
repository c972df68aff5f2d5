// Confinement of the real greet: it is in seccomp strict mode by the time
// the page routine runs, ends by exit rather than by the kernel's SIGKILL,
// and where the kernel refuses strict mode it answers just the same.
#include <gtest/gtest.h>

#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "support.h"

namespace {

// The Seccomp field of /proc/PID/status ("self": this test), or -1 when the
// kernel shows none.
int seccomp_mode(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    const std::string key = "Seccomp:\t";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0)
            return std::stoi(line.substr(key.size()));
    }
    return -1;
}

// A process already under seccomp (as in many containers) cannot enter
// strict mode, so greet is never confined there.
bool strict_mode_possible()
{
    return seccomp_mode("self") == 0;
}

// The bytes the descriptor has now, waiting up to ten seconds for the
// first; empty when none came.
std::string read_some(int fd)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0)
        return {};
    std::string block(4096, '\0');
    const ssize_t n = read(fd, block.data(), block.size());
    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return block;
}

}  // namespace

// A name longer than the buffer makes greet deliver a batch while its
// standard input is still open: it is inside the page routine then, and
// must be confined already; given the rest it must end by exit, status 0,
// since any other system call would have drawn a SIGKILL.
TEST(Confinement, HoldsWhileThePageWaitsForItsBody)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "the tests run under seccomp already: strict mode cannot be entered";
    const test::pipe_fds in = test::make_pipe();
    const test::pipe_fds out = test::make_pipe();
    const test::pipe_fds err = test::make_pipe();
    const pid_t pid = test::spawn_greet({"CONTENT_LENGTH=1005"}, {in.read, out.write, err.write});
    close(in.read);
    close(out.write);
    close(err.write);
    const std::string name = std::string(600, 'a') + std::string(400, 'b');
    ASSERT_TRUE(test::write_all(in.write, "name=" + name.substr(0, 600)));

    std::string page = read_some(out.read);
    ASSERT_FALSE(page.empty()) << "no batch came while the body was unfinished";
    EXPECT_EQ(seccomp_mode(std::to_string(pid)), GREET_CONFINED ? 1 : 0);

    ASSERT_TRUE(test::write_all(in.write, name.substr(600)));
    close(in.write);
    page += test::read_all(out.read);
    const std::string errors = test::read_all(err.read);
    close(out.read);
    close(err.read);
    const int status = test::wait_status(pid);

    EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    EXPECT_EQ(page, test::page(name));
    EXPECT_EQ(errors, "");
}

// Under a seccomp filter the kernel refuses strict mode; greet then runs
// unconfined and must give the same page, silently, with status 0.
TEST(Confinement, RefusedByTheKernelChangesNothing)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "the tests run under seccomp already";
    const test::pipe_fds in = test::make_pipe();
    const test::pipe_fds out = test::make_pipe();
    const test::pipe_fds err = test::make_pipe();
    test::child_limits limits;
    limits.seccomp_filter = true;
    const pid_t pid
        = test::spawn_greet({"CONTENT_LENGTH=14"}, {in.read, out.write, err.write}, limits);
    close(in.read);
    close(out.write);
    close(err.write);
    ASSERT_TRUE(test::write_all(in.write, "name=Ann+Smith"));
    close(in.write);
    const std::string page = test::read_all(out.read);
    const std::string errors = test::read_all(err.read);
    close(out.read);
    close(err.read);
    const int status = test::wait_status(pid);

    EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    EXPECT_EQ(page, test::page("Ann Smith"));
    EXPECT_EQ(errors, "");
}
