// What confinement costs a request: runs builds of greet (confined and
// not) side by side on the same body and prints, for each, the user-mode
// instructions of one whole run counted by single-stepping it under ptrace
// (exact, and the one count that works on a confined process, which
// valgrind cannot run), and the median and spread of wall and CPU time
// over many runs, interleaved so that drift hits every program alike.
//
// Usage: confine_cost RUNS BODY_FILE PROGRAM...
// Each run gets CONTENT_LENGTH (the body's size) as its only environment
// variable, the body file as standard input and a pipe as standard output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct request {
    std::string body_path;
    std::string content_length;  // "CONTENT_LENGTH=n"
};

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

void drain(int fd)
{
    char block[65536];
    while (read(fd, block, sizeof block) > 0) { }
}

// One run under ptrace, one instruction at a time, with address-space
// randomisation off so the count repeats. Returns the count, or -1 when
// the program did not end by exit with status 0.
long count_instructions(const std::string& program, const request& req)
{
    int out[2];
    if (pipe(out) != 0)
        fail("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        const int in = open(req.body_path.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0)
            _exit(126);
        close(out[0]);
        personality(ADDR_NO_RANDOMIZE);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(req.content_length.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    waitpid(pid, &status, 0);  // stopped at the execve
    long steps = 0;
    for (;;) {
        if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0)
            fail("ptrace");
        if (waitpid(pid, &status, 0) < 0)
            fail("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            std::fprintf(stderr, "%s: stopped by signal %d\n", program.c_str(), WSTOPSIG(status));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        ++steps;
    }
    drain(out[0]);
    close(out[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? steps : -1;
}

struct sample {
    double wall_us;
    double cpu_us;
};

sample run_once(const std::string& program, const request& req)
{
    int out[2];
    if (pipe(out) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, req.body_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(req.content_length.c_str()), nullptr};

    timespec start {}, end {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0)
        fail("posix_spawn");
    close(out[1]);
    drain(out[0]);
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) { }
    clock_gettime(CLOCK_MONOTONIC, &end);
    close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: did not end by exit 0\n", program.c_str());
        std::exit(1);
    }
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {static_cast<double>(end.tv_sec - start.tv_sec) * 1e6
            + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3,
        us(usage.ru_utime) + us(usage.ru_stime)};
}

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS BODY_FILE PROGRAM...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    struct stat body { };
    if (runs <= 0 || stat(argv[2], &body) != 0)
        fail(argv[2]);
    const request req {argv[2], "CONTENT_LENGTH=" + std::to_string(body.st_size)};
    const std::vector<std::string> programs(argv + 3, argv + argc);

    std::vector<long> instructions;
    for (const std::string& program : programs)
        instructions.push_back(count_instructions(program, req));

    const int warm_up = runs / 10 + 1;
    std::vector<std::vector<double>> wall(programs.size()), cpu(programs.size());
    for (int i = 0; i < warm_up + runs; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const sample s = run_once(programs[p], req);
            if (i >= warm_up) {
                wall[p].push_back(s.wall_us);
                cpu[p].push_back(s.cpu_us);
            }
        }
    }

    std::printf("| program | user instructions | wall median (us) | wall p10-p90 (us) | CPU "
                "median (us) |\n|---|---:|---:|---:|---:|\n");
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::printf("| %s | %ld | %.1f | %.1f-%.1f | %.1f |\n", programs[p].c_str(),
            instructions[p], quantile(wall[p], 0.5), quantile(wall[p], 0.1), quantile(wall[p], 0.9),
            quantile(cpu[p], 0.5));
    }
    return 0;
}
