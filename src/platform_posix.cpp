// The platform layer for POSIX systems: descriptors 0 and 1 (descriptor.h),
// environ, the signals a failing write can raise, a heap of one block, and
// on Linux the seccomp strict mode that leaves a process read, write and
// exit, on the three standard descriptors alone.
//
// With a listening socket as standard input it is the FastCGI route's
// platform too (platform_fastcgi.cpp accepts); in a connection's process
// the streams' reads, writes and environment are the transport's
// (fastcgi.h), one branch on a flag set when the process began.
#include "platform.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "fastcgi.h"
#include "platform_posix.h"

#if defined(__linux__) && defined(GREET_CONFINE)
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

// POSIX leaves this declaration to the program.
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

bool posix_over_connection = false;  // this process serves a FastCGI connection
std::size_t env_index = 0;           // entry platform_env_next hands out next

// The heap is a single static block: taking and giving it back make no
// system call (a confined process could not make one) and start no
// allocator.
alignas(std::max_align_t) std::array<unsigned char, platform_heap_size> heap_block;
bool heap_taken = false;  // heap_block is out

}  // namespace

platform_input platform_input_kind()
{
    // A listening socket has no peer; any other descriptor that is not a
    // connected socket fails differently (ENOTSOCK, EBADF).
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        return platform_input::socket;
    return errno == ENOTCONN ? platform_input::listener : platform_input::other;
}

void posix_enter_connection()
{
    posix_over_connection = true;
}

int platform_read(unsigned char* bytes, int size)
{
    if (posix_over_connection)
        return fastcgi_read(bytes, size);
    return descriptor_read(STDIN_FILENO, bytes, size);
}

int platform_write(const unsigned char* bytes, int size)
{
    if (posix_over_connection)
        return fastcgi_write(bytes, size);
    return descriptor_write(STDOUT_FILENO, bytes, size);
}

bool platform_stdout_is_char_device()
{
    if (posix_over_connection)
        return false;
    struct stat st { };
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

const char* platform_env_first()
{
    if (posix_over_connection)
        return fastcgi_env_first();
    env_index = 0;
    return platform_env_next();
}

const char* platform_env_next()
{
    if (posix_over_connection)
        return fastcgi_env_next();
    if (environ == nullptr || environ[env_index] == nullptr)
        return nullptr;
    return environ[env_index++];
}

void platform_ignore_write_signals()
{
    // A reader that has gone away must not end us, nor a file-size limit:
    // both become a write that reports failure.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void* platform_alloc(std::size_t size)
{
    if (heap_taken || size > platform_heap_size)
        return nullptr;
    heap_taken = true;
    return heap_block.data();
}

void platform_free(void* block)
{
    if (block == heap_block.data())
        heap_taken = false;
}

#if defined(__linux__) && defined(GREET_CONFINE)

// Strict mode lets read and write reach every open descriptor, so all but
// the standard three are closed first: whatever the server left open (a
// log, a listening socket) is out of reach. close_range came with Linux
// 5.9, and some C libraries have no function for it; on a kernel without
// it, or under a filter that refuses it, each descriptor below the limit
// on open files is closed in turn (one at or above it could only be there
// if the limit was lowered after it was opened).
void posix_close_from(unsigned first)
{
#ifdef SYS_close_range
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (syscall(SYS_close_range, first, ~0U, 0U) == 0)
        return;
#endif
    // Without a limit, as far as the kernel's default ceiling (fs.nr_open).
    rlim_t end = rlim_t {1} << 20U;
    struct rlimit limit { };
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end)
        end = limit.rlim_cur;
    for (rlim_t fd = first; fd < end; ++fd)
        close(static_cast<int>(fd));
}

// On x86 strict mode also takes the time-stamp counter away (a read of it
// faults), so nothing after this may read the clock, not even through the
// vDSO. Descriptor 2 stays as it came: greet never uses it, but it is
// still open to read and write like 0 and 1.
// The architecture whose system call numbers the filter names. A build
// for another stops here rather than run with a filter that would check
// the wrong numbers: add the architecture's AUDIT_ARCH_ value.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_I386;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t filter_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t filter_arch = AUDIT_ARCH_MIPSEL64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t filter_arch = AUDIT_ARCH_RISCV64;
#else
#error "no seccomp filter for the accepting process on this architecture"
#endif

namespace {

// The most rules a filter may have; the accepting process's list is the
// longest.
constexpr std::size_t most_filter_rules = 16;

// What strict mode allows, for a filter to allow the same.
constexpr std::array strict_calls = {
    posix_rule {SYS_read, posix_any_fd},
    posix_rule {SYS_write, posix_any_fd},
    posix_rule {SYS_exit, posix_any_fd},
#ifdef SYS_rt_sigreturn
    posix_rule {SYS_rt_sigreturn, posix_any_fd},
#endif
#ifdef SYS_sigreturn
    posix_rule {SYS_sigreturn, posix_any_fd},
#endif
};

}  // namespace

// A classic BPF program: the architecture first (another one's numbers
// mean other calls), then the number against each rule, and for a rule
// that names a descriptor the first argument's low 32 bits against it
// (the kernel takes a descriptor as a 32-bit number, so the high half
// plays no part); anything else ends the process. x86-64's x32 calls
// carry a high bit and are not allowed.
bool posix_filter(const posix_rule* rules, std::size_t count)
{
    if (count > most_filter_rules)
        return false;
    // The low half of the first argument, a 64-bit field.
    constexpr std::uint32_t first_argument = offsetof(seccomp_data, args)
        + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
    std::array<sock_filter, 5 * most_filter_rules + 6> program {};
    std::size_t at = 0;
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 1, 0);
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    for (std::size_t i = 0; i < count; ++i) {
        const auto call = static_cast<std::uint32_t>(rules[i].call);
        if (rules[i].fd < 0) {
            program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1);
            program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            continue;
        }
        // Another number skips the four that follow; the same number with
        // another descriptor reloads the number for the next rule.
        program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 4);
        program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument);
        program[at++]
            = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rules[i].fd), 0, 1);
        program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    }
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    const sock_fprog filter = {static_cast<unsigned short>(at), program.data()};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}

// The kernel lets no process that is under a filter already (a service
// manager's, a container's) enter strict mode; a filter of strict mode's
// own calls, added to the one in place, shuts the process in just the
// same. A filter needs no_new_privs, which a process shut in so has no
// use for anyway.
bool platform_confine()
{
    posix_close_from(3);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0UL, 0UL, 0UL) == 0)
        return true;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    return prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0
        && posix_filter(strict_calls.data(), strict_calls.size());
}

void platform_exit(int status)
{
    // The C library's exit and _exit end every thread with exit_group,
    // which strict mode does not allow; with one thread, exit ends the
    // process just the same.
    for (;;)
        syscall(SYS_exit, status);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

#else

bool platform_confine()
{
    return false;
}

void platform_exit(int status)
{
    _exit(status);
}

#endif
