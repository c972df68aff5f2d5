#include "launch.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#endif

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace test {

namespace {

std::vector<char*> raw_pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// Puts the fixture's descriptors in place as 0, 1 and 2 in a child.
void install_descriptors(child_io io)
{
    // Move them above 2 first so that one dup2 cannot clobber another.
    const std::array<int, 3> wanted = {io.in, io.out, io.err};
    std::array<int, 3> moved = {-1, -1, -1};
    for (std::size_t i = 0; i < 3; ++i) {
        if (wanted[i] >= 0)
            moved[i] = fcntl(wanted[i], F_DUPFD, 10);
    }
    for (int fd = 0; fd < 3; ++fd) {
        const int from = moved[static_cast<std::size_t>(fd)];
        if (from >= 0)
            dup2(from, fd);
        else
            close(fd);
    }
    for (const int fd : moved) {
        if (fd >= 0)
            close(fd);
    }
}

// Lets every system call through; once it is in place the process, and
// what it runs, can no longer switch to strict mode.
void install_allow_all_filter()
{
#ifdef __linux__
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_fprog program = {1, &allow};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0
        || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0UL, 0UL) != 0)
        _exit(126);
#else
    _exit(126);
#endif
}

}  // namespace

pipe_fds make_pipe()
{
    std::array<int, 2> fds {};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        std::abort();
    return {fds[0], fds[1]};
}

std::string read_all(int fd)
{
    std::string out;
    std::array<char, 65536> block {};
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(block.data(), static_cast<std::size_t>(n));
    }
}

read_outcome read_to_end(
    int fd, int stall_ms, const std::function<bool(const std::string& bytes)>& enough)
{
    read_outcome got;
    std::array<char, 65536> block {};
    while (!enough || !enough(got.bytes)) {
        pollfd p {fd, POLLIN, 0};
        const int ready = poll(&p, 1, stall_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            got.error = ready == 0 ? ETIMEDOUT : errno;
            return got;
        }
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            got.error = errno;
        if (n <= 0)
            return got;
        got.bytes.append(block.data(), static_cast<std::size_t>(n));
    }
    return got;
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, child_io io,
    child_limits limits)
{
    std::vector<std::string> entries = env;
    std::vector<char*> argv = raw_pointers(args);
    std::vector<char*> envp = raw_pointers(entries);

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The test process ignores SIGPIPE for its own writes; the program must
    // start with the defaults a web server gives it and decide for itself.
    (void)std::signal(SIGPIPE, SIG_DFL);
    (void)std::signal(SIGXFSZ, SIG_DFL);
    if (limits.file_size >= 0) {
        const rlimit limit
            = {static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.seccomp_filter)
        install_allow_all_filter();
    install_descriptors(io);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

}  // namespace

pid_t spawn_greet(const std::vector<std::string>& env, child_io io, child_limits limits)
{
    std::vector<std::string> args;
    if (const char* runner = std::getenv("GREET_RUNNER"); runner != nullptr && *runner != '\0')
        args = split_words(runner);
    const char* program = std::getenv("GREET_PROGRAM");
    args.emplace_back(program != nullptr && *program != '\0' ? program : GREET_PATH);
    return spawn(args, env, io, limits);
}

pid_t spawn_program(const std::string& path, const std::vector<std::string>& env, child_io io)
{
    return spawn({path}, env, io, {});
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

int wait_status_within(pid_t pid, int ms, const std::string& what)
{
    for (int waited = 0; waited < ms; ++waited) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        if (got < 0 && errno != EINTR)
            return -1;
        usleep(1000);
    }
    ADD_FAILURE() << what << ": still running after " << ms << " ms";
    kill(pid, SIGKILL);
    wait_status(pid);
    return -1;
}

bool exited_cleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

run_result run_greet(
    const std::vector<std::string>& env, std::string_view body, child_limits limits)
{
    // The program may end before it has read the whole body: a write to its
    // standard input must then fail, not end the test by SIGPIPE.
    (void)std::signal(SIGPIPE, SIG_IGN);
    const pipe_fds in = make_pipe();
    const pipe_fds out = make_pipe();
    const pipe_fds err = make_pipe();
    const pid_t pid = spawn_greet(env, {in.read, out.write, err.write}, limits);
    close(in.read);
    close(out.write);
    close(err.write);

    // Feed the body while collecting the output, so that neither side
    // waits on a full pipe.
    run_result result;
    std::array<pollfd, 3> fds = {
        pollfd {in.write, POLLOUT, 0}, pollfd {out.read, POLLIN, 0}, pollfd {err.read, POLLIN, 0}};
    if (body.empty()) {
        close(in.write);
        fds[0].fd = -1;
    }
    std::array<char, 65536> block {};
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(in.write, body.data(), body.size());
            if (n > 0)
                body.remove_prefix(static_cast<std::size_t>(n));
            if (n <= 0 || body.empty()) {
                close(in.write);
                fds[0].fd = -1;
            }
        }
        for (std::size_t i = 1; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, block.data(), block.size());
            if (n > 0) {
                (i == 1 ? result.out : result.err)
                    .append(block.data(), static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    result.status = wait_status(pid);
    return result;
}

std::vector<int> in_fresh_process(
    const stream_case& fixture, const std::function<void(std::vector<int>& results)>& body)
{
    const pipe_fds report = make_pipe();
    std::vector<std::string> entries = fixture.env;
    std::vector<char*> envp = raw_pointers(entries);
    const pid_t pid = fork();
    if (pid == 0) {
        install_descriptors({fixture.in, fixture.out, STDERR_FILENO});
        environ = envp.data();
        std::vector<int> results;
        body(results);
        const auto* bytes = reinterpret_cast<const char*>(results.data());
        write_all(report.write, {bytes, results.size() * sizeof(int)});
        _exit(0);
    }
    close(report.write);
    const std::string bytes = read_all(report.read);
    close(report.read);
    const int status = wait_status(pid);
    EXPECT_TRUE(exited_cleanly(status)) << "child status " << status;
    std::vector<int> results(bytes.size() / sizeof(int));
    std::memcpy(results.data(), bytes.data(), results.size() * sizeof(int));
    return results;
}

}  // namespace test
