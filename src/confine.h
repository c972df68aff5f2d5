// Confinement on Linux: what each kind of process may still do once it has
// shut itself in. Every role's list of calls sits beside the others in
// confine_linux.cpp; a list becomes a seccomp program by confine_build, a
// pure function of the list (tested over lists up to the bound), and the
// process installs it with confine_enter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>

// The kinds of process, by what they are left once confined.
enum class confine_role {
    page,        // a CGI request's process: read, write and exit, as strict mode leaves
    starter,     // the FastCGI route's starter: no files, no core, no privileges (it forks)
    accepting,   // the accepting process: accept, hand over, close
    connection,  // a connection process: its connection, the next one, its word to the starter
};

// What confine_enter did.
enum class confine_result {
    confined,     // the process is shut in
    unavailable,  // the kernel (or an emulator) offers no seccomp: it runs on as it was
    failed,       // the kernel refused what it offers: the process must not go on
};

// Shuts the process in for its role: closes what the role does not hold,
// sets its limits and no_new_privs, and installs the role's program (the
// page's role tries strict mode first). A caller that gets failed ends
// the process rather than run on unconfined.
confine_result confine_enter(confine_role role);

// One call a program allows: its number (this build's architecture's), on
// any descriptor or only with fd as its first argument.
inline constexpr int confine_any_fd = -1;
struct confine_rule {
    int call;  // the system call's number
    int fd;    // the descriptor it must name first, or confine_any_fd
};

// The longest list a role may have: every list is checked against it when
// it is built, so the programs stay short enough to read.
inline constexpr std::size_t confine_most_rules = 16;

// Room for the program of count rules: six statements before the rules,
// at most five for each and one after them.
constexpr std::size_t confine_program_size(std::size_t count)
{
    return 6 + 5 * count + 1;
}

// A built program: its statements and how many of them are used.
template <std::size_t count> struct confine_program {
    std::array<sock_filter, confine_program_size(count)> statements;
    std::size_t size;
};

// The program for a list of rules on the architecture arch (an
// AUDIT_ARCH_ value): another architecture's calls, x86-64's x32 calls,
// any call the list does not name, and a named call whose first argument's
// low 32 bits are not the rule's descriptor (the kernel takes a descriptor
// as a 32-bit number, so the high half plays no part), all end the
// process. The program's room comes from the list's size, so it cannot
// overflow.
template <std::size_t count>
constexpr confine_program<count> confine_build(
    const std::array<confine_rule, count>& rules, std::uint32_t arch)
{
    static_assert(count <= confine_most_rules, "a rule list longer than confine_most_rules");
    // The low half of the first argument, a 64-bit field.
    constexpr std::uint32_t first_argument = offsetof(seccomp_data, args)
        + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
    constexpr std::uint32_t call_number = offsetof(seccomp_data, nr);
    confine_program<count> p {};
    std::size_t at = 0;
    const auto put = [&](sock_filter s) { p.statements[at++] = s; };
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_number));
    put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    for (const confine_rule& rule : rules) {
        const auto call = static_cast<std::uint32_t>(rule.call);
        if (rule.fd == confine_any_fd) {
            put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
            put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
            continue;
        }
        // Another number skips the four that follow; the same number with
        // another descriptor reloads the number for the next rule.
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 4));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument));
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.fd), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, call_number));
    }
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    p.size = at;
    return p;
}

// Two lists as one, for the rules every role shares.
template <std::size_t first, std::size_t second>
constexpr std::array<confine_rule, first + second> confine_join(
    const std::array<confine_rule, first>& a, const std::array<confine_rule, second>& b)
{
    std::array<confine_rule, first + second> both {};
    for (std::size_t i = 0; i < first; ++i)
        both[i] = a[i];
    for (std::size_t i = 0; i < second; ++i)
        both[first + i] = b[i];
    return both;
}
