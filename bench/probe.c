/* Starts one command and reports what it cost, built without any C library.
 *
 * Linux counts a process's peak resident size from before its exec as well
 * as after: a command started by vfork or posix_spawn inherits its parent's
 * high-water mark, and one started by fork at least the parent's size at
 * the fork. A spawner linked with a C library is as large as the programs
 * we measure, so it would hide the floor. This probe is a few pages: it
 * forks, the child executes the command (argument 1 on, with the probe's
 * own environment and descriptors), and the probe writes one record to
 * descriptor 3: nanoseconds from fork to reaped child, the wait status and
 * the child's resource use as wait4 reports it. x86-64 Linux only.
 *
 * The kernel's own peak (ru_maxrss) is read from per-CPU counters that
 * may not have been summed, so for a program of a few hundred KiB it can
 * be short by a hundred or more. With -m before the command the probe
 * traces the child instead, stops it on its way out and reads VmHWM from
 * /proc, which is exact; with -s it single-steps the child from its exec
 * to its exit and counts the instructions it runs, which works on a
 * process in seccomp strict mode (valgrind does not). Tracing costs time,
 * so -m and -s runs are not timed. */
#include <stddef.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <time.h>

#include "probe.h"

#if !defined(__x86_64__) || !defined(__linux__)
#error "the probe makes raw x86-64 Linux system calls"
#endif

static long sys(long n, long a, long b, long c, long d)
{
    long r;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return r;
}

static long now_ns(void)
{
    struct timespec t;
    sys(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t, 0, 0);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

__attribute__((noreturn)) static void leave(long code)
{
    for (;;)
        sys(SYS_exit_group, code, 0, 0, 0);
}

/* VmHWM of process pid, in KiB, or -1. */
static long peak_kib(long pid)
{
    char path[32] = "/proc/";
    char digits[20];
    int n = 0, at = 6;
    do
        digits[n++] = (char)('0' + pid % 10);
    while ((pid /= 10) > 0);
    while (n > 0)
        path[at++] = digits[--n];
    const char* tail = "/status";
    while (*tail)
        path[at++] = *tail++;
    path[at] = '\0';

    static char text[8192];
    const long fd = sys(SYS_open, (long)path, 0, 0, 0);
    if (fd < 0)
        return -1;
    long size = 0, got;
    while (size < (long)sizeof text - 1
           && (got = sys(SYS_read, fd, (long)(text + size), (long)sizeof text - 1 - size, 0)) > 0)
        size += got;
    sys(SYS_close, fd, 0, 0, 0);
    text[size] = '\0';
    for (const char* p = text; *p; ++p) {
        if ((p == text || p[-1] == '\n') && p[0] == 'V' && p[1] == 'm' && p[2] == 'H' && p[3] == 'W'
            && p[4] == 'M' && p[5] == ':') {
            long kib = 0;
            for (p += 6; *p == ' ' || *p == '\t'; ++p)
                ;
            for (; *p >= '0' && *p <= '9'; ++p)
                kib = kib * 10 + (*p - '0');
            return kib;
        }
    }
    return -1;
}

/* Runs a traced child to its exit stop, reads its peak there and lets it
 * go. Signals other than our own traps are passed on. */
static long traced_peak(long pid)
{
    int status = 0;
    long kib = -1;
    if (sys(SYS_wait4, pid, (long)&status, 0, 0) != pid)
        return -1;
    sys(SYS_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT);
    sys(SYS_ptrace, PTRACE_CONT, pid, 0, 0);
    for (;;) {
        if (sys(SYS_wait4, pid, (long)&status, 0, 0) != pid)
            return -1;
        if ((status & 0xff) != 0x7f)
            return kib; /* ended without the exit stop */
        const int sig = (status >> 8) & 0xff;
        if (status >> 16 == PTRACE_EVENT_EXIT) {
            kib = peak_kib(pid);
            sys(SYS_ptrace, PTRACE_DETACH, pid, 0, 0);
            return kib;
        }
        sys(SYS_ptrace, PTRACE_CONT, pid, 0, sig == 5 ? 0 : sig);
    }
}

/* Single-steps a traced child from its exec to its exit stop, then lets
 * it go; returns the instructions it ran (the system call that ends it
 * counted), or -1. Signals other than the steps' traps are passed on. */
static long traced_steps(long pid)
{
    int status = 0;
    long steps = 0;
    if (sys(SYS_wait4, pid, (long)&status, 0, 0) != pid)
        return -1;
    sys(SYS_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT);
    int sig = 0;
    for (;;) {
        if (sys(SYS_ptrace, PTRACE_SINGLESTEP, pid, 0, sig) != 0
            || sys(SYS_wait4, pid, (long)&status, 0, 0) != pid)
            return -1;
        if ((status & 0xff) != 0x7f)
            return -1; /* ended without the exit stop */
        if (status >> 16 == PTRACE_EVENT_EXIT) {
            sys(SYS_ptrace, PTRACE_DETACH, pid, 0, 0);
            return steps + 1;
        }
        sig = (status >> 8) & 0xff;
        if (sig == 5) {
            sig = 0;
            ++steps;
        }
    }
}

__attribute__((noreturn, used)) void probe_main(long* stack);
__attribute__((noreturn, used)) void probe_main(long* stack)
{
    long argc = stack[0];
    char** argv = (char**)(stack + 1);
    char** envp = argv + argc + 1;
    char mode = 0; /* 'm' peak, 's' steps, 0 timed */
    if (argc > 1 && argv[1][0] == '-' && (argv[1][1] == 'm' || argv[1][1] == 's')
        && argv[1][2] == '\0') {
        mode = argv[1][1];
        ++argv;
        --argc;
    }
    if (argc < 2)
        leave(2);

    static struct probe_record record;
    int status = 0;
    const long start = now_ns();
    const long pid = sys(SYS_fork, 0, 0, 0, 0);
    if (pid == 0) {
        sys(SYS_close, 3, 0, 0, 0);
        if (mode == 's') /* the same addresses, so the same count, every run */
            sys(SYS_personality, ADDR_NO_RANDOMIZE, 0, 0, 0);
        if (mode)
            sys(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
        sys(SYS_execve, (long)argv[1], (long)(argv + 1), (long)envp, 0);
        leave(127);
    }
    if (pid < 0)
        leave(3);
    record.hwm_kib = mode == 'm' ? traced_peak(pid) : -1;
    record.steps = mode == 's' ? traced_steps(pid) : -1;
    if (sys(SYS_wait4, pid, (long)&status, 0, (long)&record.ru) != pid)
        leave(4);
    record.wall_ns = now_ns() - start;
    record.status = status;
    leave(sys(SYS_write, 3, (long)&record, sizeof record, 0) == (long)sizeof record ? 0 : 5);
}

__asm__(".text\n"
        ".globl _start\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call probe_main\n"
        "  hlt\n");
