// Confinement of the real greet: once set up it is in seccomp strict mode
// before the page routine reads a byte, and where the kernel refuses that
// mode it answers as before. Each run is a fork and execve with a raw
// environment and pipes on descriptors 0, 1 and 2, stdin held open by the
// test so that greet can be looked at while it waits for the body.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The value of the Seccomp line in /proc/PID/status ("self" for the test
// itself), or -1 when the kernel shows none.
int seccomp_mode(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Seccomp:\t", 0) == 0)
            return std::stoi(line.substr(9));
    }
    return -1;
}

// How greet starts: with nothing in its way, or under a seccomp filter
// that allows everything, which makes the kernel refuse strict mode.
enum class start { plain, under_filter };

struct greet_run {
    pid_t pid = -1;
    int input = -1;   // write end of greet's standard input
    int output = -1;  // read end of greet's standard output
    int errors = -1;  // read end of greet's standard error
};

void allow_everything_filter()
{
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program = { 1, &allow };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0UL, 0UL) != 0)
        _exit(126);
}

greet_run start_greet(const char* content_length, start how)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        if (how == start::under_filter)
            allow_everything_filter();
        char* const argv[] = { const_cast<char*>(GREET_PATH), nullptr };
        char* const envp[] = { const_cast<char*>(content_length), nullptr };
        execve(GREET_PATH, argv, envp);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return { pid, in[1], out[0], err[0] };
}

// Reads what the descriptor offers now, waiting at most ten seconds for
// the first byte; with all set, reads to the end. Empty when nothing came.
std::string read_from(int fd, bool all)
{
    std::string got;
    char block[4096];
    for (;;) {
        pollfd ready = { fd, POLLIN, 0 };
        if (poll(&ready, 1, 10000) <= 0)
            return got;
        const ssize_t n = read(fd, block, sizeof block);
        if (n <= 0)
            return got;
        got.append(block, static_cast<std::size_t>(n));
        if (!all)
            return got;
    }
}

void write_all(int fd, const std::string& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Closes what is left of the run and returns how greet ended.
int finish(greet_run& run)
{
    if (run.input >= 0)
        close(run.input);
    close(run.output);
    close(run.errors);
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

bool strict_mode_possible()
{
    return seccomp_mode("self") == 0;
}

}  // namespace

// A name longer than the buffer makes greet deliver a batch while stdin
// stays open: by then it is running the page routine, and must be confined
// already, and still confined when it has read the rest and ended.
TEST(confinement, is_strict_mode_while_the_page_waits_for_its_body)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "this test runs under seccomp already: strict mode cannot be entered";
    greet_run run = start_greet("CONTENT_LENGTH=1005", start::plain);
    ASSERT_GT(run.pid, 0);
    write_all(run.input, "name=" + std::string(600, 'a'));

    const std::string first = read_from(run.output, false);
    ASSERT_FALSE(first.empty()) << "greet delivered nothing while the body was unfinished";
    EXPECT_EQ(seccomp_mode(std::to_string(run.pid)), GREET_CONFINED ? 1 : 0);

    write_all(run.input, std::string(400, 'b'));
    close(run.input);
    run.input = -1;
    const std::string page = first + read_from(run.output, true);
    const std::string errors = read_from(run.errors, true);
    const int status = finish(run);

    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(page.find(std::string(600, 'a') + std::string(400, 'b') + " !</H1>\r\n"),
        std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 9), "</HTML>\r\n");
    EXPECT_EQ(errors, "");
}

// A process under a seccomp filter cannot switch to strict mode; greet
// then answers unconfined, the whole page, silently, exit status 0.
TEST(confinement, refused_by_the_kernel_leaves_the_answer_as_before)
{
    if (!strict_mode_possible())
        GTEST_SKIP() << "this test runs under seccomp already";
    greet_run run = start_greet("CONTENT_LENGTH=14", start::under_filter);
    ASSERT_GT(run.pid, 0);
    write_all(run.input, "name=Ann+Smith");
    close(run.input);
    run.input = -1;
    const std::string page = read_from(run.output, true);
    const std::string errors = read_from(run.errors, true);
    const int status = finish(run);

    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(page.find("<H1>Hello, Ann Smith !</H1>\r\n"), std::string::npos);
    EXPECT_EQ(page.size(), 192U);
    EXPECT_EQ(errors, "");
}
