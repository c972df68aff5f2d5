// What Linux's /proc shows of a process, for the tests of confinement and
// of the processes greet runs as. A pid of 0 is this test process.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// A field of /proc/PID/status ("Seccomp", "NoNewPrivs", ...) as text, or
// "" when the kernel shows none.
std::string status_field(pid_t pid, const std::string& key);

// The Seccomp field: 0 none, 1 strict mode, 2 a filter; -1 when not shown.
int seccomp_mode(pid_t pid);

// The system call a process is blocked in and its first argument, as
// /proc/PID/syscall shows them ("0 0x0": a read of descriptor 0), or ""
// when the kernel shows nothing.
std::string blocked_in(pid_t pid);

// Whether the kernel shows /proc/PID/syscall (CONFIG_HAVE_ARCH_TRACEHOOK,
// and not hidden from unprivileged readers).
bool syscall_shown();

// The descriptors a process has open, each with what it leads to.
std::map<int, std::string> open_descriptors(pid_t pid);

// A process's children, from /proc/PID/task/PID/children; whether the
// kernel lists them at all.
std::vector<pid_t> children_of(pid_t pid);
bool children_shown();

// The soft and hard limits on open descriptors ("3 3"), from
// /proc/PID/limits; "" when not shown.
std::string descriptor_limit(pid_t pid);

// Whether the greet under test must be confined: the one built beside the
// tests unless GREET_EXPECT_CONFINED names it for another build.
bool expect_confined();

}  // namespace test
