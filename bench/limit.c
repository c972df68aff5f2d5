/* The limit for one request: one read of standard input, one write of the
 * worked example's 192-byte response and the end of the process, with no C
 * library at all, so no start-up either: the kernel starts the process at
 * _start, which makes the three system calls itself. A CGI program cannot
 * answer for less. x86-64 Linux only; a yardstick, not part of greet. */
#include <sys/syscall.h>

#if !defined(__x86_64__) || !defined(__linux__)
#error "the limit program makes raw x86-64 Linux system calls"
#endif

#include "worked_example.h"

static char body[512];

static long sys3(long n, long a, long b, long c)
{
    long r;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return r;
}

__attribute__((noreturn, used)) void _start(void);
__attribute__((noreturn, used)) void _start(void)
{
    sys3(SYS_read, 0, (long)body, sizeof body);
    sys3(SYS_write, 1, (long)response, sizeof response - 1);
    for (;;)
        sys3(SYS_exit, 0, 0, 0);
}
