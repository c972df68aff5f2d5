// Confinement of the real greet: it is in seccomp strict mode by the time
// the page routine runs, with no descriptor left but the standard three,
// ends by exit rather than by the kernel's SIGKILL, and where the kernel
// refuses strict mode it answers just the same.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "launch.h"
#include "proc.h"

namespace {

// A process already under seccomp (as in many containers) cannot enter
// strict mode, so greet is never confined there.
bool strict_mode_possible()
{
    return test::seccomp_mode(0) == 0;
}

// Waits up to ten seconds for the process to block in a read of its
// standard input. False when it never did. The call's number is this
// build's, or GREET_READ_CALL's for a program of another ABI (a 32-bit
// one on a 64-bit kernel).
bool blocks_reading_stdin(pid_t pid)
{
    const char* read_call = std::getenv("GREET_READ_CALL");
    const std::string reading
        = (read_call != nullptr ? std::string(read_call) : std::to_string(SYS_read)) + " 0x0";
    for (int tries = 0; tries < 10000; ++tries) {
        const std::string call = test::blocked_in(pid);
        if (call.empty())
            return false;
        if (call == reading)
            return true;
        usleep(1000);
    }
    return false;
}

// greet started with the worked example's length and caught blocked in
// its first read of the body, which has not been sent yet.
struct waiting_greet {
    pid_t pid;
    int in;   // write end of its standard input
    int out;  // read end of its standard output
    int err;  // read end of its standard error
};

waiting_greet start_waiting_for_body(test::child_limits limits = {})
{
    const test::pipe_fds in = test::make_pipe();
    const test::pipe_fds out = test::make_pipe();
    const test::pipe_fds err = test::make_pipe();
    const pid_t pid
        = test::spawn_greet({"CONTENT_LENGTH=14"}, {in.read, out.write, err.write}, limits);
    close(in.read);
    close(out.write);
    close(err.write);
    EXPECT_TRUE(blocks_reading_stdin(pid)) << "greet never waited for its body";
    return {pid, in.write, out.read, err.read};
}

// Sends the body and expects the whole page, nothing on standard error
// and an exit with status 0: any system call but read, write and exit
// would have drawn a SIGKILL.
void expect_page_after_body(const waiting_greet& greet)
{
    EXPECT_TRUE(test::write_all(greet.in, "name=Ann+Smith"));
    close(greet.in);
    const std::string page = test::read_all(greet.out);
    const std::string errors = test::read_all(greet.err);
    close(greet.out);
    close(greet.err);
    const int status = test::wait_status(greet.pid);
    EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    EXPECT_EQ(page, test::page("Ann Smith"));
    EXPECT_EQ(errors, "");
}

}  // namespace

// Caught in its first read, before a byte of the body has come, greet
// is confined already; given the body it must still answer in full and
// end by exit, status 0, since any other system call would have drawn a
// SIGKILL.
TEST(Confinement, HoldsFromTheFirstReadOfTheBody)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "the tests run under seccomp already: strict mode cannot be entered";
    if (!test::syscall_shown())
        GTEST_SKIP() << "this kernel does not show /proc/PID/syscall, so the first read cannot be "
                        "caught";
    const waiting_greet greet = start_waiting_for_body();
    EXPECT_EQ(test::seccomp_mode(greet.pid), test::expect_confined() ? 1 : 0);
    expect_page_after_body(greet);
}

// Started under a seccomp filter (a service manager's, a container's), greet
// cannot enter strict mode: it adds a filter of strict mode's own calls to
// the one in place, so that it is shut in just the same, and gives the
// same page, silently, with status 0.
TEST(Confinement, UnderAFilterAddsOneOfItsOwn)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "the tests run under seccomp already";
    if (!test::syscall_shown())
        GTEST_SKIP() << "this kernel does not show /proc/PID/syscall, so the first read cannot be "
                        "caught";
    test::child_limits limits;
    limits.seccomp_filter = true;
    const waiting_greet greet = start_waiting_for_body(limits);
    EXPECT_EQ(test::seccomp_mode(greet.pid), 2);
    EXPECT_EQ(
        test::status_field(greet.pid, "Seccomp_filters"), test::expect_confined() ? "2" : "1");
    expect_page_after_body(greet);
}

// A server may leave descriptors open across exec (a log, its listening
// socket); strict mode would let greet read and write every one of them.
// Caught waiting for its body, greet must have only 0, 1 and 2 left, the
// extra pipe end (no close-on-exec) among the closed, and then answer as
// ever. The closing does not depend on the kernel granting strict mode.
TEST(Confinement, LeavesOnlyTheStandardDescriptorsOpen)
{
    if (!test::expect_confined())
        GTEST_SKIP() << "built without confinement";
    if (!test::syscall_shown())
        GTEST_SKIP() << "this kernel does not show /proc/PID/syscall, so the wait cannot be caught";
    std::array<int, 2> extra {};
    ASSERT_EQ(pipe(extra.data()), 0);  // both ends inherited by greet
    const waiting_greet greet = start_waiting_for_body();
    std::set<int> open;
    for (const auto& [fd, target] : test::open_descriptors(greet.pid))
        open.insert(fd);
    EXPECT_EQ(open, (std::set<int> {0, 1, 2}));
    expect_page_after_body(greet);
    close(extra[0]);
    close(extra[1]);
}
