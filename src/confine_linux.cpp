// Confinement on Linux: each role's list of calls, side by side, built
// into seccomp programs when the program is compiled, and what each role
// closes and limits before it installs its program.
//
// The lists name calls by this build's architecture's numbers; the
// architecture (GREET_AUDIT_ARCH, from cmake/architectures.txt) is the
// first thing each program checks, as another architecture's numbers
// mean other calls. On x86 strict mode also takes the time-stamp counter
// away (a read of it faults), so nothing after it may read the clock, not
// even through the vDSO.
#include "confine.h"

#include <cerrno>
#include <cstdint>
#include <linux/audit.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "handover.h"

namespace {

constexpr std::uint32_t build_arch = GREET_AUDIT_ARCH;

// What the kernel runs on the way out of a signal's handler: every role
// that catches a signal needs it, and the CGI route's filter allows what
// strict mode does, which includes it.
constexpr std::array sigreturn_rules = {
#ifdef SYS_rt_sigreturn
    confine_rule {SYS_rt_sigreturn, confine_any_fd},
#endif
#ifdef SYS_sigreturn
    confine_rule {SYS_sigreturn, confine_any_fd},
#endif
};

// A CGI request's process: what strict mode allows, for a process under
// a filter already, which may not enter strict mode.
constexpr auto page_rules = confine_join(
    std::array {
        confine_rule {SYS_read, confine_any_fd},
        confine_rule {SYS_write, confine_any_fd},
        confine_rule {SYS_exit, confine_any_fd},
    },
    sigreturn_rules);

// The accepting process. Some architectures reach the socket calls only
// through socketcall, and some C libraries use it where it exists; its
// arguments are in memory, where a filter cannot look, so this list names
// calls and not descriptors. poll is ppoll on some architectures and in
// some C libraries; _exit is exit_group.
constexpr auto accepting_rules = confine_join(
    std::array {
#ifdef SYS_accept
        confine_rule {SYS_accept, confine_any_fd},
#endif
        confine_rule {SYS_accept4, confine_any_fd},
#ifdef SYS_poll
        confine_rule {SYS_poll, confine_any_fd},
#endif
        confine_rule {SYS_ppoll, confine_any_fd},
        confine_rule {SYS_setsockopt, confine_any_fd},
        confine_rule {SYS_sendmsg, confine_any_fd},
#ifdef SYS_socketcall
        confine_rule {SYS_socketcall, confine_any_fd},
#endif
        confine_rule {SYS_close, confine_any_fd},
        confine_rule {SYS_exit, confine_any_fd},
        confine_rule {SYS_exit_group, confine_any_fd},
        confine_rule {SYS_restart_syscall, confine_any_fd},
    },
    sigreturn_rules);

// A connection process, each call on its one descriptor. It takes a
// connection with the recvmsg call itself (handover_take), not through
// socketcall, so that the descriptor can be checked.
constexpr auto connection_rules = confine_join(
    std::array {
        confine_rule {SYS_read, handover_connection_fd},
        confine_rule {SYS_write, handover_connection_fd},
        confine_rule {SYS_write, handover_wake_fd},
        confine_rule {SYS_recvmsg, handover_pair_fd},
        confine_rule {SYS_close, handover_connection_fd},
        confine_rule {SYS_exit, confine_any_fd},
    },
    sigreturn_rules);

constexpr auto page_program = confine_build(page_rules, build_arch);
constexpr auto accepting_program = confine_build(accepting_rules, build_arch);
constexpr auto connection_program = confine_build(connection_rules, build_arch);

// The accepting process's limit on descriptors is more than the two it
// holds and the one it accepts: for any user but root the kernel counts
// the descriptors a process has passed and no one has yet taken against
// the sender's limit, so with three it would wait for a connection
// process to take each connection before it could pass another (under
// Apache, with a connection per request as an ordinary user, a request
// took nearly twice as long). It can open nothing, and holds at most one
// connection of its own at a time.
constexpr rlim_t descriptors_accepting = 64;
// A connection process: the pair, the pipe and one connection.
constexpr rlim_t descriptors_connection = 3;

void set_limit(int resource, rlim_t value, rlim_t most)
{
    const rlimit limit = {value, most};
    setrlimit(resource, &limit);
}

// Closes every descriptor from first on. close_range came with Linux
// 5.9, and some C libraries have no function for it; on a kernel without
// it, or under a filter that refuses it, each descriptor below the limit
// on open files is closed in turn (one at or above it could only be there
// if the limit was lowered after it was opened).
void close_from(unsigned first)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (syscall(SYS_close_range, first, ~0U, 0U) == 0)
        return;
    // Without a limit, as far as the kernel's default ceiling (fs.nr_open).
    rlim_t end = rlim_t {1} << 20U;
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end)
        end = limit.rlim_cur;
    for (rlim_t fd = first; fd < end; ++fd)
        close(static_cast<int>(fd));
}

bool no_new_privs()
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    return prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0;
}

// Installs a program. The kernel answers EINVAL where it has no seccomp
// filters, and so does qemu-user, which makes the program's calls for it;
// the programs themselves are checked where they are built, so EINVAL
// means the process cannot be confined here, anything else that it was
// refused.
template <std::size_t count> confine_result install(confine_program<count> program)
{
    const sock_fprog filter
        = {static_cast<unsigned short>(program.size), program.statements.data()};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0)
        return confine_result::confined;
    return errno == EINVAL ? confine_result::unavailable : confine_result::failed;
}

// Strict mode lets read and write reach every open descriptor, so all but
// the standard three are closed first: whatever the server left open (a
// log, a listening socket) is out of reach. The kernel lets no process
// that is under a filter already (a service manager's, a container's)
// enter strict mode; a filter of strict mode's own calls, added to the one
// in place, shuts the process in just the same. Where neither can be had
// the process answers unconfined, as a CGI program must answer.
// Descriptor 2 stays as it came: greet never uses it, but it is still
// open to read and write like 0 and 1.
confine_result enter_page()
{
    close_from(3);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0UL, 0UL, 0UL) == 0)
        return confine_result::confined;
    if (!no_new_privs())
        return confine_result::unavailable;
    const confine_result result = install(page_program);
    return result == confine_result::confined ? result : confine_result::unavailable;
}

}  // namespace

confine_result confine_enter(confine_role role)
{
    switch (role) {
    case confine_role::page: return enter_page();
    case confine_role::starter:
        // It forks, so it has no filter; what it forks inherits these, and
        // so nothing greet runs can gain privileges, write a file or dump
        // a core. Its own descriptors, and room for the accepting
        // process's limit.
        set_limit(RLIMIT_FSIZE, 0, 0);
        set_limit(RLIMIT_CORE, 0, 0);
        close_from(handover_starter_fds);
        set_limit(RLIMIT_NOFILE, handover_starter_fds, descriptors_accepting);
        return no_new_privs() ? confine_result::confined : confine_result::failed;
    case confine_role::accepting:
        close_from(2);
        set_limit(RLIMIT_NOFILE, descriptors_accepting, descriptors_accepting);
        return install(accepting_program);
    case confine_role::connection:
        close_from(3);
        set_limit(RLIMIT_NOFILE, descriptors_connection, descriptors_connection);
        return install(connection_program);
    }
    return confine_result::failed;
}
