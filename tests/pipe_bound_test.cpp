// greet between two pipes of one page each (4 KiB, the least the kernel
// gives a user who holds many pipes), fed by a writer that hands over the
// whole body before it reads any of the answer, as fcgiwrap and Apache do.
// greet answers as it reads, 512 bytes at a time and each byte as up to 6,
// so once its answer fills the output pipe it waits for the writer, and a
// body that does not fit in the input pipe can leave both waiting for good.
// That is the program's nature; the servers' snippets bound the body at
// 4096 bytes, and these cases show that bound safe and the next byte not.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "launch.h"
#include "proc.h"

namespace {

constexpr int one_page = 4096;
constexpr std::size_t bound = 4096;  // the snippets' limit on the body
// How long greet may make no progress before the answer counts as stuck:
// long enough for qemu-user on two busy cores.
constexpr int stall_ms = 20000;

// Shrinks a pipe to one page; false when the kernel would not.
bool to_one_page(int fd)
{
    return fcntl(fd, F_SETPIPE_SZ, one_page) == one_page;
}

// What /proc/PID/syscall shows while greet waits to write its answer.
std::string writing_answer()
{
    return std::to_string(SYS_write) + " 0x1";
}

// Writes all of body to greet (pid), which reads the pipe's other end.
// False when it cannot: the pipe is full and greet waits in a write of
// its answer, which nobody reads yet, so neither can go on; or nothing
// moved for stall_ms (where the kernel does not show what greet waits in).
bool hand_over(int fd, std::string_view body, pid_t pid)
{
    int waited_ms = 0;
    while (!body.empty()) {
        const ssize_t n = write(fd, body.data(), body.size());
        if (n > 0) {
            body.remove_prefix(static_cast<std::size_t>(n));
            waited_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd ready {fd, POLLOUT, 0};
        if (poll(&ready, 1, 10) == 1)
            continue;
        waited_ms += 10;
        // Waiting to write, greet reads no more: if the pipe is still full,
        // it stays so.
        if (test::blocked_in(pid) == writing_answer() && poll(&ready, 1, 0) == 0)
            return false;
        if (waited_ms >= stall_ms)
            return false;
    }
    return true;
}

struct bound_case {
    const char* label;
    std::string body;
    bool goes_in;      // the writer can hand it over whole
    std::string name;  // as it appears in the page, when it does
};

std::string form(std::string_view raw)
{
    return "name=" + std::string(raw);
}

std::string repeated(std::string_view text, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

}  // namespace

TEST(BodyBound, HoldsWithOnePagePipes)
{
    // greet may end with part of the body unread (a 0x1A ends it): the
    // writer's write must then fail, not end the test.
    (void)std::signal(SIGPIPE, SIG_IGN);
    const std::size_t room = bound - 5;  // after "name="
    const std::string after_mark(bound - 9, 'x');
    const bound_case cases[] = {
        {"all \" (6 bytes out for each in)", form(std::string(room, '"')), true,
            repeated("&quot;", room)},
        {"all a", form(std::string(room, 'a')), true, std::string(room, 'a')},
        {"a 0x1A, then bytes up to the bound", form("Ann\x1A" + after_mark), true, "Ann"},
        {"one byte over, all \"", form(std::string(room + 1, '"')), false, ""},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.body.size(), c.goes_in ? bound : bound + 1);
        const test::pipe_fds in = test::make_pipe();
        const test::pipe_fds out = test::make_pipe();
        ASSERT_TRUE(to_one_page(in.write) && to_one_page(out.read));
        ASSERT_EQ(fcntl(in.write, F_SETFL, O_NONBLOCK), 0);
        const std::string length = "CONTENT_LENGTH=" + std::to_string(c.body.size());
        const pid_t pid = test::spawn_greet({length}, {in.read, out.write, -1});
        close(in.read);
        close(out.write);

        const bool handed_over = hand_over(in.write, c.body, pid);
        std::string page;
        bool answered = false;
        if (handed_over) {
            close(in.write);
            const test::read_outcome got = test::read_to_end(out.read, stall_ms);
            answered = got.error == 0;
            page = got.bytes;
        } else {
            // Both wait: the writer on a full input pipe, greet in a
            // write of its answer to a full output pipe.
            EXPECT_EQ(test::blocked_in(pid), writing_answer());
            close(in.write);
        }
        if (!answered)
            kill(pid, SIGKILL);
        const int status = test::wait_status(pid);
        close(out.read);

        EXPECT_EQ(handed_over, c.goes_in);
        if (c.goes_in) {
            EXPECT_TRUE(answered) << "the answer stopped coming";
            EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
            EXPECT_EQ(page, test::page(c.name));
        }
    }
}
