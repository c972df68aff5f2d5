// Launchers shared by the test suites: running the real program with a raw
// environment and real descriptors, and running a piece of a stream in a
// fresh child process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "expected_page.h"

namespace test {

// Descriptors the program gets as 0, 1 and 2; -1 leaves one closed.
struct child_io {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Optional limits for the child, set before it runs the program.
struct child_limits {
    long file_size = -1;  // RLIMIT_FSIZE in bytes, -1 for none
    // Linux: start under a seccomp filter that allows everything, so that
    // the kernel refuses the program seccomp strict mode.
    bool seccomp_filter = false;
};

// Starts greet (GREET_PROGRAM, or the one built here; GREET_RUNNER, if
// set, is a command that runs it) with exactly the environment entries
// given. The descriptors are the caller's to close.
pid_t spawn_greet(const std::vector<std::string>& env, child_io io, child_limits limits = {});

// The same for another program built here (a test's own), without a runner.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& env, child_io io);

// Waits for a child and returns its raw wait status.
int wait_status(pid_t pid);

// Waits up to ms milliseconds for a child and returns its raw wait status.
// One still running then fails the test, named by what, and is killed
// (its own children with it where they follow it), and -1 is returned.
int wait_status_within(pid_t pid, int ms, const std::string& what);

// True when the status says the process exited with status 0.
bool exited_cleanly(int status);

struct run_result {
    std::string out;  // everything greet wrote to standard output
    std::string err;  // everything it wrote to standard error
    int status = 0;   // raw wait status
};

// Runs greet with the body on a pipe as standard input (closed after the
// body) and pipes for standard output and error.
run_result run_greet(
    const std::vector<std::string>& env, std::string_view body, child_limits limits = {});

// Reads a descriptor to its end.
std::string read_all(int fd);

// What a peer of the program reads from a descriptor until its end: the
// bytes, and the error that ended them (0 for an orderly end, ECONNRESET
// for a reset, ETIMEDOUT after stall_ms without a byte, so that a program
// that waits shows as a mismatch, not a hang). With `enough`, it stops as
// soon as that says the bytes so far are all it needs.
struct read_outcome {
    std::string bytes;
    int error = 0;
};
read_outcome read_to_end(
    int fd, int stall_ms = 10000, const std::function<bool(const std::string& bytes)>& enough = {});

// Writes all bytes to a descriptor; false if it would not take them.
bool write_all(int fd, std::string_view bytes);

// A pipe as two descriptors, both close-on-exec.
struct pipe_fds {
    int read = -1;
    int write = -1;
};
pipe_fds make_pipe();

// Runs body in a fresh child process, so that both streams start from
// their initial state, and returns the integers it recorded. The child
// gets in and out as its standard input and output and env as its whole
// environment. A child that does not end normally fails the test.
struct stream_case {
    std::vector<std::string> env;
    int in = -1;   // descriptor for standard input, -1: closed
    int out = -1;  // descriptor for standard output, -1: closed
};
std::vector<int> in_fresh_process(
    const stream_case& fixture, const std::function<void(std::vector<int>& results)>& body);

}  // namespace test
