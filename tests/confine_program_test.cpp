// The seccomp programs that confine_build makes of a rule list, run by a
// small classic-BPF interpreter of the test's own over the calls a
// process could make, and one of them installed in a child for the
// kernel's own checker to read: each allows what its list names and ends
// the process on anything else, up to lists of the longest length.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <linux/audit.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "confine.h"

namespace {

constexpr std::uint32_t this_arch = GREET_AUDIT_ARCH;
constexpr std::uint32_t other_arch
    = this_arch == AUDIT_ARCH_I386 ? AUDIT_ARCH_X86_64 : AUDIT_ARCH_I386;

// A call as the kernel shows it to a program.
struct call {
    const char* what;
    std::uint32_t arch;
    int nr;
    std::uint64_t first;  // its first argument
    bool allowed;
};

// Runs a program over one call, as the kernel would, and returns its
// action; a program the kernel's checker would refuse (a statement of
// another kind, a jump past the end, no return at the end) fails.
std::uint32_t run(const sock_filter* program, std::size_t size, const call& c)
{
    seccomp_data data {};
    data.nr = c.nr;
    data.arch = c.arch;
    data.args[0] = c.first;
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < size; ++pc) {
        const sock_filter& s = program[pc];
        const auto jump = [&](bool taken) {
            const std::size_t to = pc + 1 + (taken ? s.jt : s.jf);
            EXPECT_LT(to, size) << "a jump past the end at " << pc;
            pc = to - 1;
        };
        switch (s.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            EXPECT_LE(s.k + sizeof a, sizeof data) << "a load past seccomp_data at " << pc;
            std::memcpy(&a, reinterpret_cast<const unsigned char*>(&data) + s.k, sizeof a);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K: jump(a == s.k); break;
        case BPF_JMP | BPF_JGE | BPF_K: jump(a >= s.k); break;
        case BPF_RET | BPF_K: return s.k;
        default: ADD_FAILURE() << "a statement of another kind at " << pc; return 0;
        }
    }
    ADD_FAILURE() << "the program runs off its end";
    return 0;
}

template <std::size_t count>
void expect_program(const std::array<confine_rule, count>& rules, const std::vector<call>& calls)
{
    const confine_program<count> p = confine_build(rules, this_arch);
    EXPECT_LE(p.size, p.statements.size());
    EXPECT_LE(p.size, static_cast<std::size_t>(BPF_MAXINSNS));
    ASSERT_GT(p.size, 0U);
    EXPECT_EQ(p.statements[p.size - 1].code, BPF_RET | BPF_K) << "the last statement returns";
    for (const call& c : calls) {
        const std::uint32_t action = run(p.statements.data(), p.size, c);
        EXPECT_EQ(action, c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS) << c.what;
    }
}

constexpr int any = confine_any_fd;

TEST(ConfineProgram, AllowsWhatItsListNamesAndNothingElse)
{
    // No rule: nothing but death.
    expect_program(std::array<confine_rule, 0> {},
        {{"read", this_arch, SYS_read, 0, false}, {"exit", this_arch, SYS_exit, 0, false}});
    // A call on any descriptor.
    expect_program(std::array {confine_rule {SYS_read, any}},
        {
            {"read 0", this_arch, SYS_read, 0, true},
            {"read 7", this_arch, SYS_read, 7, true},
            {"write", this_arch, SYS_write, 1, false},
            {"read, another architecture's", other_arch, SYS_read, 0, false},
            {"read with x32's bit", this_arch, SYS_read | 0x40000000, 0, false},
        });
    // A call on one descriptor, and the same call on two: the kernel takes
    // a descriptor as 32 bits, so the high half plays no part.
    expect_program(std::array {confine_rule {SYS_write, 0}, confine_rule {SYS_write, 2},
                       confine_rule {SYS_exit, any}},
        {
            {"write 0", this_arch, SYS_write, 0, true},
            {"write 2", this_arch, SYS_write, 2, true},
            {"write 1", this_arch, SYS_write, 1, false},
            {"write 3", this_arch, SYS_write, 3, false},
            {"write 0 with a high half", this_arch, SYS_write, 0x100000000ULL, true},
            {"write 1 with a high half of 0", this_arch, SYS_write, 0x1ULL, false},
            {"exit", this_arch, SYS_exit, 5, true},
            {"read 0", this_arch, SYS_read, 0, false},
        });
}

// The longest list there may be, every rule naming a descriptor: the
// program takes the most room a list can need.
TEST(ConfineProgram, HoldsTheLongestListThatNamesADescriptorInEachRule)
{
    std::array<confine_rule, confine_most_rules> rules {};
    std::vector<call> calls;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const int fd = static_cast<int>(i);
        rules[i] = {i % 2 == 0 ? SYS_read : SYS_write, fd};
        calls.push_back({"named", this_arch, rules[i].call, static_cast<std::uint64_t>(fd), true});
        calls.push_back({"named, another descriptor", this_arch, rules[i].call,
            static_cast<std::uint64_t>(fd + 100), false});
    }
    calls.push_back({"unnamed", this_arch, SYS_getppid, 0, false});
    expect_program(rules, calls);
    const confine_program<confine_most_rules> p = confine_build(rules, this_arch);
    EXPECT_EQ(p.size, p.statements.size()) << "each rule takes its five statements";
}

// The kernel reads a built program and holds a process to it: a call the
// list names goes through, and one it does not name ends the process.
TEST(ConfineProgram, TheKernelHoldsAProcessToIt)
{
    static constexpr auto rules = std::array {confine_rule {SYS_write, 1},
        confine_rule {SYS_exit_group, any}, confine_rule {SYS_exit, any}};
    static constexpr auto program = confine_build(rules, this_arch);
    for (const bool forbidden : {false, true}) {
        SCOPED_TRACE(forbidden ? "a call it does not name" : "only calls it names");
        std::array<int, 2> out {};
        ASSERT_EQ(pipe(out.data()), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            dup2(out[1], 1);
            confine_program<rules.size()> copy = program;
            const sock_fprog filter
                = {static_cast<unsigned short>(copy.size), copy.statements.data()};
            // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): the kernel's own interface
            if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0
                || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) != 0)
                _exit(errno == EINVAL ? 77 : 1);
            // Straight to the kernel: a sanitizer's _exit and write run
            // calls of their own first.
            syscall(SYS_write, 1, "in", 2);
            if (forbidden)
                syscall(SYS_getppid);
            syscall(SYS_exit_group, 0);
            // NOLINTEND(cppcoreguidelines-pro-type-vararg)
            _exit(0);
        }
        close(out[1]);
        std::array<char, 8> got {};
        const ssize_t n = read(out[0], got.data(), got.size());
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no seccomp filters here (an emulator, or a kernel without them)";
        EXPECT_EQ(std::string(got.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "in");
        if (forbidden)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
