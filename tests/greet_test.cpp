// The real program, run with a raw environment and real descriptors.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "launch.h"
#include "length_cases.h"

using test::page;

namespace {

std::vector<std::string> length_env(const std::string& value)
{
    return {"CONTENT_LENGTH=" + value};
}

// True when more than one entry names the length (in any case of its
// letters), so that the answer depends on which of them comes first.
bool several_length_entries(const std::vector<std::string>& env)
{
    int count = 0;
    for (const std::string& entry : env) {
        const std::size_t name_size = std::min(entry.find('='), entry.size());
        if (name_size == 14 && strncasecmp(entry.c_str(), "CONTENT_LENGTH", 14) == 0)
            ++count;
    }
    return count > 1;
}

std::string expect_clean(const test::run_result& r)
{
    EXPECT_TRUE(test::exited_cleanly(r.status)) << "status " << r.status;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// The request that a form whose one field is "name" posts for Ann Smith.
TEST(Greet, AnswersTheWorkedExampleByteForByte)
{
    const std::string out = expect_clean(test::run_greet(length_env("14"), "name=Ann+Smith"));
    EXPECT_EQ(out, page("Ann Smith"));
    EXPECT_EQ(out.size(), 192U);
}

// What the greeting line shows for a body and the CONTENT_LENGTH entry.
struct name_case {
    std::string what;
    std::vector<std::string> env;
    std::string body;
    std::string name;  // as it appears in the page, line feeds still bare
};

// A 40-byte name whose first character goes through the streams' calls and
// whose next sixteen are copied as one chunk: '+' and markup at the first
// character and at the last two of that chunk, alone and side by side.
std::vector<name_case> long_run_cases()
{
    struct placed {
        std::size_t at;
        char c;
    };
    const std::vector<std::vector<placed>> placements = {{{0, '+'}}, {{15, '+'}}, {{16, '+'}},
        {{0, '<'}}, {{15, '<'}}, {{16, '<'}}, {{15, '+'}, {16, '&'}}, {{15, '&'}, {16, '+'}}};
    std::vector<name_case> cases;
    for (const std::vector<placed>& marks : placements) {
        std::string run(40, 'r');
        std::string what = "40-byte run with";
        for (const placed& p : marks) {
            run[p.at] = p.c;
            what += std::string(" ") + p.c + " at " + std::to_string(p.at);
        }
        std::string shown;
        for (const char c : run)
            shown += c == '+' ? " " : c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
        cases.push_back({what, length_env("45"), "name=" + run, shown});
    }
    return cases;
}

const std::vector<name_case>& name_cases()
{
    using namespace std::string_literals;
    static const std::vector<name_case> cases = [] {
        std::vector<name_case> table = {
            // The length decides how much of the body is echoed.
            {"length equal to the body", length_env("14"), "name=Ann+Smith", "Ann Smith"},
            {"length zero, empty body", length_env("0"), "", ""},
            {"no CONTENT_LENGTH at all", {}, "name=Ann+Smith", ""},
            {"negative length", length_env("-3"), "name=Ann+Smith", ""},
            {"length that is no number", length_env("abc"), "name=Ann+Smith", ""},
            {"length shorter than the prefix", length_env("3"), "nam", ""},
            {"length of the prefix alone", length_env("5"), "name=", ""},
            {"one character after the prefix", length_env("6"), "name=A", "A"},
            {"length beyond the body", length_env("20"), "name=Ann+Smith", "Ann Smith"},
            {"length short of the body", length_env("8"), "name=Ann+Smith", "Ann"},
            {"positive length, no body", length_env("9"), "", ""},
            {"huge length", length_env("2147483647"), "name=Ann", "Ann"},
            {"length wrapping to negative", length_env("2147483648"), "name=Ann", ""},
            {"lower-case name", {"content_length=8"}, "name=Ann+Smith", "Ann"},
            {"first of two entries", {"CONTENT_LENGTH=7", "CONTENT_LENGTH=14"}, "name=Ann+Smith",
                "An"},
            {"longer name is another variable", {"CONTENT_LENGTH_X=14"}, "name=Ann+Smith", ""},
            // The body is echoed with + as a space and nothing else decoded.
            {"plus signs in a row", length_env("8"), "name=a++", "a  "},
            {"plus sign at the end", length_env("9"), "name=Ann+", "Ann "},
            {"percent escape stays", length_env("8"), "name=%41", "%41"},
            {"key of another length", length_env("6"), "ab=xyz", "z"},
            {"several fields", length_env("14"), "name=a&age=30", "a&amp;age=30"},
            {"markup characters", length_env("15"), "name=<b>\"x'&", "&lt;b&gt;&quot;x&#39;&amp;"},
            {"a tag typed into the form", length_env("13"), "name=<b>x</b>",
                "&lt;b&gt;x&lt;/b&gt;"},
            {"line feed in the name", length_env("8"), "name=a\nb", "a\nb"},
            {"byte 0xFF does not end it", length_env("7"), "name=\xFFz", "\xFFz"},
            {"high bytes pass unchanged", length_env("8"), "name=\x80\xA0\xFE", "\x80\xA0\xFE"},
            {"NUL byte passes unchanged", length_env("8"), "name=a\0b"s, "a\0b"s},
            {"carriage returns dropped", length_env("11"), "name=a\r\nb\rc", "a\nbc"},
            {"0x1A ends the body", length_env("10"),
                "name=ab\x1A"
                "cd",
                "ab"},
            {"0x1A after a carriage return", length_env("9"),
                "name=a\r\x1A"
                "b",
                "a"},
            {"only carriage returns", length_env("8"), "name=\r\r\r", ""},
        };
        for (name_case& c : long_run_cases())
            table.push_back(std::move(c));
        return table;
    }();
    return cases;
}

TEST(Greet, EchoesTheNameByTheBodyRules)
{
    for (const name_case& c : name_cases()) {
        if (several_length_entries(c.env))
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expect_clean(test::run_greet(c.env, c.body)), page(c.name));
    }
}

// The length shows in how much of a 25-byte body is echoed: exactly for
// lengths up to 25, the whole name beyond, nothing for 5 or less.
void expect_length_echoed(const test::length_case& c)
{
    const std::string body = "name=abcdefghijklmnopqrst";
    const auto size = static_cast<int>(body.size());
    const int consumed = c.length < 0 ? 0 : (c.length < size ? c.length : size);
    const std::string name
        = consumed > 5 ? body.substr(5, static_cast<std::size_t>(consumed - 5)) : "";
    EXPECT_EQ(expect_clean(test::run_greet(c.env, body)), page(name));
}

TEST(Greet, TakesTheLengthFromTheEnvironment)
{
    for (const auto* cases : {&test::length_lookup_cases(), &test::length_value_cases()}) {
        for (const test::length_case& c : *cases) {
            if (c.high_bytes || several_length_entries(c.env))
                continue;
            SCOPED_TRACE(c.env.empty() ? std::string("(empty)") : c.env.front());
            expect_length_echoed(c);
        }
    }
}

// Apart from the above: only these need the environment's bytes unchanged.
TEST(Greet, TakesTheLengthFromHighEnvironmentBytes)
{
    for (const auto* cases : {&test::length_lookup_cases(), &test::length_value_cases()}) {
        for (const test::length_case& c : *cases) {
            if (!c.high_bytes)
                continue;
            SCOPED_TRACE(c.env.front());
            expect_length_echoed(c);
        }
    }
}

// Where several entries name the length, the first one counts. A runner
// that rebuilds the environment cannot carry this: qemu-user keeps the
// last entry of each name and reverses their order.
TEST(Greet, TakesTheFirstOfSeveralLengthEntries)
{
    if (std::getenv("GREET_RUNNER_REBUILDS_ENV") != nullptr)
        GTEST_SKIP() << "the runner rebuilds the environment: one entry per name, in an order "
                        "of its own, so which CONTENT_LENGTH entry comes first is lost";
    for (const name_case& c : name_cases()) {
        if (!several_length_entries(c.env))
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expect_clean(test::run_greet(c.env, c.body)), page(c.name));
    }
    for (const test::length_case& c : test::length_lookup_cases()) {
        if (!several_length_entries(c.env))
            continue;
        SCOPED_TRACE(c.env.front() + " " + c.env.back());
        expect_length_echoed(c);
    }
}

TEST(Greet, EchoesLongNamesWhole)
{
    for (const std::size_t size : {511U, 512U, 513U, 2000U, 100000U}) {
        SCOPED_TRACE(size);
        const std::string name(size, 'x');
        const std::string body = "name=" + name;
        EXPECT_EQ(expect_clean(test::run_greet(length_env(std::to_string(body.size())), body)),
            page(name));
    }
}

// Standard input as a pipe that holds more than the body: exactly the
// announced length is consumed, the rest is left for whoever reads next.
TEST(Greet, ConsumesExactlyTheAnnouncedLength)
{
    const std::string body(1000, 'a');
    const struct {
        const char* length;
        std::size_t consumed;
    } cases[] = {{"0", 0}, {"-3", 0}, {"", 0}, {"8", 8}, {"14", 14}, {"600", 600}, {"1000", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const test::pipe_fds in = test::make_pipe();
        const test::pipe_fds out = test::make_pipe();
        ASSERT_TRUE(test::write_all(in.write, body));
        const pid_t pid = test::spawn_greet(length_env(c.length), {in.read, out.write, -1});
        close(out.write);
        const std::string output = test::read_all(out.read);
        close(out.read);
        EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
        close(in.write);
        EXPECT_EQ(test::read_all(in.read).size(), body.size() - c.consumed);
        close(in.read);
        const std::size_t echoed = c.consumed > 5 ? c.consumed - 5 : 0;
        EXPECT_EQ(output, page(body.substr(5, echoed)));
    }
}

// Each write call on a SOCK_SEQPACKET socket arrives as one record, so the
// records show where one delivery ends and the next begins.
TEST(Greet, DeliversIn512ByteBatches)
{
    const struct {
        const char* what;
        std::string name;
        std::vector<std::size_t> batches;  // sizes before CR LF expansion
    } cases[] = {
        {"the whole page fits", "Ann", {103U + 70U}},
        {"the buffer exactly full before the closing texts", std::string(412, 'a'), {512, 70}},
        {"one character past a full buffer", std::string(413, 'a'), {512, 71}},
        {"a closing text that does not fit", std::string(400, 'a'), {508, 62}},
        {"several batches", std::string(2000, 'a'), {512, 512, 512, 512, 122}},
        {"references split across a batch", std::string(100, '&'), {512, 158}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<int, 2> sv {};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv.data()), 0);
        const test::pipe_fds in = test::make_pipe();
        const std::string body = "name=" + c.name;
        ASSERT_TRUE(test::write_all(in.write, body));
        close(in.write);
        const pid_t pid
            = test::spawn_greet(length_env(std::to_string(body.size())), {in.read, sv[1], -1});
        close(in.read);
        close(sv[1]);
        std::vector<std::string> records;
        std::array<char, 4096> record {};
        for (;;) {
            const ssize_t n = recv(sv[0], record.data(), record.size(), 0);
            if (n <= 0)
                break;
            records.emplace_back(record.data(), static_cast<std::size_t>(n));
        }
        close(sv[0]);
        EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));

        std::string escaped;
        for (const char ch : c.name)
            escaped += ch == '&' ? std::string("&amp;") : std::string(1, ch);
        const std::string all = test::page_untranslated(escaped);
        std::vector<std::string> expected;
        std::size_t at = 0;
        for (const std::size_t size : c.batches) {
            expected.push_back(test::crlf(all.substr(at, size)));
            at += size;
        }
        EXPECT_EQ(at, all.size());
        EXPECT_EQ(records, expected);
    }
}

TEST(Greet, WritesToARegularFile)
{
    char path[] = "/tmp/greet-out-XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unlink(path);
    const test::pipe_fds in = test::make_pipe();
    const std::string name(3000, 'n');
    const std::string body = "name=" + name;
    ASSERT_TRUE(test::write_all(in.write, body));
    close(in.write);
    const pid_t pid = test::spawn_greet(length_env(std::to_string(body.size())), {in.read, fd, -1});
    close(in.read);
    EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(test::read_all(fd), page(name));
    close(fd);
}

// Reads from the terminal's master side until want bytes came, or gives up
// after a while so that a fault shows as a mismatch, not a hang.
std::string read_terminal(int master, std::size_t want)
{
    std::string got;
    std::array<char, 4096> block {};
    while (got.size() < want) {
        pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = read(master, block.data(), block.size());
        if (n <= 0)
            break;
        got.append(block.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// A pseudo-terminal in raw mode, so that bytes pass it unchanged; neither
// end is inherited by greet but as the descriptor it is handed.
bool open_raw_terminal(int& master, int& slave)
{
    termios raw {};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return false;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

// On a terminal nothing waits in a buffer: the texts before the name are
// there while the program still waits for the body.
TEST(Greet, WritesAtOnceToATerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_TRUE(open_raw_terminal(master, slave));
    const test::pipe_fds in = test::make_pipe();
    const pid_t pid = test::spawn_greet(length_env("14"), {in.read, slave, -1});
    close(in.read);
    close(slave);

    const std::string expected = page("Ann Smith");
    const std::size_t before_name = expected.find("Ann");
    EXPECT_EQ(read_terminal(master, before_name), expected.substr(0, before_name));
    ASSERT_TRUE(test::write_all(in.write, "name=Ann+Smith"));
    close(in.write);
    EXPECT_EQ(read_terminal(master, expected.size() - before_name), expected.substr(before_name));
    EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
    close(master);
}

// However standard input and output are broken, the program ends normally
// and says nothing; where standard output works, the page is whole.
TEST(Greet, AbsorbsBrokenDescriptors)
{
    const std::string long_name(3000, 'x');
    const std::string long_body = "name=" + long_name;
    const std::vector<std::string> long_env = length_env(std::to_string(long_body.size()));

    struct fault_case {
        const char* what;
        bool long_request;
        int (*open_out)();  // standard output for the case, -1 closed; or null
                            // for a pipe that must receive the whole page
        int (*open_in)();   // standard input, or null for a pipe with the body
    };
    const fault_case cases[] = {
        {"output to the null device", false, [] { return open("/dev/null", O_WRONLY | O_CLOEXEC); },
            nullptr},
        {"output to a full device", false, [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); },
            nullptr},
        {"long output to a full device", true,
            [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, nullptr},
        {"output closed", false, [] { return -1; }, nullptr},
        {"long output closed", true, [] { return -1; }, nullptr},
        {"output a pipe whose reader has gone", false,
            [] {
                const test::pipe_fds p = test::make_pipe();
                close(p.read);
                return p.write;
            },
            nullptr},
        {"long output a pipe whose reader has gone", true,
            [] {
                const test::pipe_fds p = test::make_pipe();
                close(p.read);
                return p.write;
            },
            nullptr},
        {"input closed", false, nullptr, [] { return -1; }},
        {"input a directory", false, nullptr,
            [] { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::pipe_fds err = test::make_pipe();
        int in = -1;
        if (c.open_in != nullptr) {
            in = c.open_in();
        } else {
            const test::pipe_fds p = test::make_pipe();
            EXPECT_TRUE(test::write_all(p.write, c.long_request ? long_body : "name=Ann+Smith"));
            close(p.write);
            in = p.read;
        }
        const bool page_expected = c.open_out == nullptr;
        test::pipe_fds page_pipe;
        if (page_expected)
            page_pipe = test::make_pipe();
        const int out = page_expected ? page_pipe.write : c.open_out();
        const pid_t pid
            = test::spawn_greet(c.long_request ? long_env : length_env("14"), {in, out, err.write});
        for (const int fd : {in, out, err.write}) {
            if (fd >= 0)
                close(fd);
        }
        if (page_expected) {
            EXPECT_EQ(test::read_all(page_pipe.read), page(""));
            close(page_pipe.read);
        }
        EXPECT_EQ(test::read_all(err.read), "");
        close(err.read);
        const int status = test::wait_status(pid);
        EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    }
}

// A file-size limit cuts a write short: what got out is a prefix of the
// page, later writes fail, and no SIGXFSZ ends the program.
TEST(Greet, StopsAtAFileSizeLimit)
{
    const std::string long_name(3000, 'x');
    const struct {
        const char* what;
        std::string name;
        long limit;
    } cases[] = {
        {"limit inside the only delivery", "Ann Smith", 100},
        {"limit inside a later delivery", long_name, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char path[] = "/tmp/greet-limit-XXXXXX";
        const int fd = mkostemp(path, O_CLOEXEC);
        ASSERT_GE(fd, 0);
        unlink(path);
        const test::pipe_fds in = test::make_pipe();
        const test::pipe_fds err = test::make_pipe();
        std::string body = "name=" + c.name;
        for (char& ch : body) {
            if (ch == ' ')
                ch = '+';
        }
        ASSERT_TRUE(test::write_all(in.write, body));
        close(in.write);
        const pid_t pid = test::spawn_greet(
            length_env(std::to_string(body.size())), {in.read, fd, err.write}, {c.limit});
        close(in.read);
        close(err.write);
        EXPECT_EQ(test::read_all(err.read), "");
        close(err.read);
        const int status = test::wait_status(pid);
        EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
        lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(test::read_all(fd), page(c.name).substr(0, static_cast<std::size_t>(c.limit)));
        close(fd);
    }
}

// --- Standard input a socket: what is left of the body is read at the end ---

using test::read_outcome;
using test::read_to_end;

std::array<int, 2> stream_socketpair()
{
    std::array<int, 2> sv {};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0)
        std::abort();
    return sv;
}

// The body of name=Ann, a 0x1A and filler, as a browser cannot send it (it
// writes a 0x1A typed into the form as %1A).
std::string body_after_0x1a(std::size_t size)
{
    std::string body = "name=Ann\x1A";
    body.resize(size, 'x');
    return body;
}

// One socket as standard input and output, as mod_cgid hands it over: the
// kernel resets a socket closed with input unread, and a peer that reads
// the answer then gets the reset instead of its end.
TEST(Greet, EndsInOrderOnOneSocketForBothWays)
{
    std::string long_name(1500, 'n');
    std::string long_body = "name=" + long_name + "\x1A";
    long_body.resize(3000, 'y');
    // How the test sends the body: all at once; up to the 0x1A, and the
    // rest once the page is in; or all, and then shuts its writing down.
    enum class sending { all, rest_after_page, then_shut_down };
    const struct {
        const char* what;
        std::string length;
        std::string body;
        std::string name;
        sending how;
    } cases[] = {
        {"a 0x1A, then the rest of a 4096-byte body", "4096", body_after_0x1a(4096), "Ann",
            sending::all},
        {"a 0x1A after a name of several blocks", "3000", long_body, long_name, sending::all},
        {"the rest of the body sent once the page is in", "4096", body_after_0x1a(4096), "Ann",
            sending::rest_after_page},
        {"a body that ends before its length", "4096", "name=Ann\x1A", "Ann",
            sending::then_shut_down},
        {"no 0x1A: read whole already", "14", "name=Ann+Smith", "Ann Smith", sending::all},
        {"a 0x1A in the last byte", "9", "name=Ann\x1A", "Ann", sending::all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<int, 2> sv = stream_socketpair();
        const bool rest_after_page = c.how == sending::rest_after_page;
        const std::size_t first = rest_after_page ? c.body.find('\x1A') + 1 : c.body.size();
        ASSERT_TRUE(test::write_all(sv[0], std::string_view(c.body).substr(0, first)));
        if (c.how == sending::then_shut_down)
            shutdown(sv[0], SHUT_WR);
        const pid_t pid = test::spawn_greet(length_env(c.length), {sv[1], sv[1], -1});
        close(sv[1]);
        const std::string expected = page(c.name);
        if (rest_after_page) {
            EXPECT_EQ(read_terminal(sv[0], expected.size()), expected);
            ASSERT_TRUE(test::write_all(sv[0], std::string_view(c.body).substr(first)));
        }
        const read_outcome got = read_to_end(sv[0]);
        EXPECT_EQ(got.error, 0) << std::strerror(got.error);
        EXPECT_EQ(got.bytes, rest_after_page ? "" : expected);
        const int status = test::wait_status(pid);
        EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
        close(sv[0]);
    }
}

// How much of standard input the program consumes, as a pipe and as a
// socket: the same until a 0x1A, after which only a socket is read on to
// the length, and never past it. The test keeps its own copy of the
// program's end and reads what is left there once the program is gone.
TEST(Greet, ReadsOnToTheLengthOnlyFromASocket)
{
    std::string long_body = "name=" + std::string(600, 'a') + "\x1A";
    long_body.resize(1606, 'b');
    const struct {
        const char* what;
        std::string length;
        std::string body;  // what the test sends, past the length too
        std::size_t consumed_pipe;
        std::size_t consumed_socket;
        std::string name;
    } cases[] = {
        {"a 0x1A in the first block", "4096", body_after_0x1a(4106), 512, 4096, "Ann"},
        {"a 0x1A in the second block", "1606", long_body, 1024, 1606, std::string(600, 'a')},
        {"no 0x1A", "14", "name=Ann+Smith and more", 14, 14, "Ann Smith"},
        {"a length short of the name", "8", "name=Ann+Smith", 8, 8, "Ann"},
        {"no length", "", "name=Ann\x1Axyz", 0, 0, ""},
        {"a negative length", "-3", "name=Ann\x1Axyz", 0, 0, ""},
    };
    for (const auto& c : cases) {
        for (const bool socket : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (socket ? ", a socket" : ", a pipe"));
            int ours = -1;    // the test's end
            int theirs = -1;  // the program's, of which the test keeps a copy
            if (socket) {
                const std::array<int, 2> sv = stream_socketpair();
                ours = sv[0];
                theirs = sv[1];
            } else {
                const test::pipe_fds p = test::make_pipe();
                ours = p.write;
                theirs = p.read;
            }
            ASSERT_TRUE(test::write_all(ours, c.body));
            const test::pipe_fds out = test::make_pipe();
            const pid_t pid = test::spawn_greet(
                c.length.empty() ? std::vector<std::string> {} : length_env(c.length),
                {theirs, out.write, -1});
            close(out.write);
            const read_outcome page_out = read_to_end(out.read);
            close(out.read);
            EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
            EXPECT_EQ(page_out.bytes, page(c.name));
            if (socket)
                shutdown(ours, SHUT_WR);
            else
                close(ours);
            EXPECT_EQ(read_to_end(theirs).bytes.size(),
                c.body.size() - (socket ? c.consumed_socket : c.consumed_pipe));
            close(theirs);
            if (socket)
                close(ours);
        }
    }
}

// Standard input that stays open after a 0x1A, short of the length: a
// pipe and a terminal are not read on, so the program ends at once rather
// than wait for bytes that may never come (on a terminal, from a person).
// ours is the test's end of standard input, theirs the program's.
void expect_no_wait_after_0x1a(int ours, int theirs)
{
    ASSERT_TRUE(test::write_all(ours, "name=Ann\x1A"));
    const test::pipe_fds out = test::make_pipe();
    const pid_t pid = test::spawn_greet(length_env("4096"), {theirs, out.write, -1});
    close(theirs);
    close(out.write);
    const read_outcome got = read_to_end(out.read);
    close(out.read);
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_EQ(got.bytes, page("Ann"));
    if (got.error == ETIMEDOUT)
        kill(pid, SIGKILL);
    EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
    close(ours);
}

TEST(Greet, WaitsForNoMoreAfterA0x1AOnAPipe)
{
    const test::pipe_fds p = test::make_pipe();
    expect_no_wait_after_0x1a(p.write, p.read);
}

TEST(Greet, WaitsForNoMoreAfterA0x1AOnATerminal)
{
    int master = -1;
    int slave = -1;
    ASSERT_TRUE(open_raw_terminal(master, slave));
    expect_no_wait_after_0x1a(master, slave);
}

}  // namespace
