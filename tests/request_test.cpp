// The request stream over real descriptors, each case in a fresh process.
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "launch.h"
#include "length_cases.h"
#include "length_rule.h"
#include "request_input.h"

namespace {

using namespace std::string_literals;

// An empty report from the child becomes INT_MIN + 1, since front() on an empty vector is
// undefined.
int length_in_fresh_process(const std::vector<std::string>& env)
{
    const std::vector<int> r = test::in_fresh_process(
        {env, -1, -1}, [](std::vector<int>& out) { out.push_back(request_length()); });
    return r.empty() ? INT_MIN + 1 : r.front();
}

TEST(RequestLength, FindsTheVariable)
{
    for (const test::length_case& c : test::length_lookup_cases()) {
        // A lookup case may have no environment at all, and front() needs at least one entry, so
        // such a case gets a fixed label.
        SCOPED_TRACE(c.env.empty() ? std::string("(empty)") : c.env.front());
        EXPECT_EQ(length_in_fresh_process(c.env), c.length);
    }
}

// The word-at-a-time match of a counted name (FastCGI params) against the
// byte-at-a-time one: every byte at every place of the name, in either
// case.
TEST(RequestLength, MatchesACountedNameByTheSameRule)
{
    for (const std::string& base : {"CONTENT_LENGTH"s, "content_length"s}) {
        // Writing name[at] stays inside the string only while length_name is no longer than the 14
        // characters of either base.
        for (std::size_t at = 0; at < length_name.size(); ++at) {
            // The counter is an int because an unsigned char could never reach 256 and the loop
            // would not end. One of the 256 values is the byte already there, so the unchanged
            // name is compared too.
            for (int c = 0; c < 256; ++c) {
                std::string name = base;
                name[at] = static_cast<char>(c);
                // The two matchers are held against each other, not against a fixed answer: a
                // change that bends both the same way still passes here.
                EXPECT_EQ(length_name_matches_counted(
                              reinterpret_cast<const unsigned char*>(name.data())),
                    length_name_matches(name.data()))
                    << "byte " << c << " at " << at << " of " << base;
            }
        }
    }
}

TEST(RequestLength, ConvertsLikeTheCLibraryWithWrapAround)
{
    for (const test::length_case& c : test::length_value_cases()) {
        // Unlike the lookup cases, each value case must bring at least one environment entry, or
        // front() is undefined.
        SCOPED_TRACE(c.env.front());
        EXPECT_EQ(length_in_fresh_process(c.env), c.length);
    }
}

// Reads the stream until it has reported end twice in a row or max calls.
std::vector<int> getc_all(std::vector<int>& out, int max = 4096)
{
    // Counts ends in a row: a character sets it back to 0, so an end that does not last shows up
    // in out as -1 followed by more characters. For "ab" the calls record 'a', 'b', -1, -1. The
    // limit max stops a stream that never ends.
    int ends = 0;
    for (int i = 0; i < max && ends < 2; ++i) {
        const int c = request_getc();
        out.push_back(c);
        ends = c < 0 ? ends + 1 : 0;
    }
    return out;
}

// What getc_all records for these bytes: each as 0 to 255, then the two ends it stops after.
// Without the cast, 0xFF would turn into -1 where char is signed and look like an end.
std::vector<int> chars(std::string_view bytes)
{
    std::vector<int> out;
    for (const char c : bytes)
        out.push_back(static_cast<unsigned char>(c));
    out.push_back(-1);
    out.push_back(-1);
    return out;
}

TEST(RequestStream, AppliesTheBodyRules)
{
    // A hex escape takes in every hex digit after it, so literals are split behind \x1A where a
    // letter such as b or c follows. The s suffix keeps the bytes after a NUL, which a plain
    // literal would lose on its way into a std::string.
    const struct {
        const char* what;
        std::string length;
        std::string body;
        std::vector<int> delivered;
    } cases[] = {
        {"plain body", "3", "abc", chars("abc")},
        {"carriage return before a line feed", "4", "a\r\nb", chars("a\nb")},
        {"lone carriage return", "3", "a\rb", chars("ab")},
        {"only carriage returns", "3", "\r\r\r", chars("")},
        {"0x1A ends it for good", "5",
            "ab\x1A"
            "cd",
            chars("ab")},
        {"carriage return then 0x1A", "4",
            "a\r\x1A"
            "b",
            chars("a")},
        {"0x1A first", "3",
            "\x1A"
            "ab",
            chars("")},
        {"0xFF is a character", "2", "\xFF\xFE", chars("\xFF\xFE")},
        {"NUL is a character", "3", "a\0b"s, chars("a\0b"s)},
        {"length beyond the body", "10", "abc", chars("abc")},
        {"length short of the body", "8", "abcdefghijklmnopqrst", chars("abcdefgh")},
        {"length zero", "0", "abc", chars("")},
        {"negative length", "-3", "abc", chars("")},
        {"no number", "x", "abc", chars("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::pipe_fds in = test::make_pipe();
        // The whole body goes into the pipe before the child exists, so it must fit there. Closing
        // the write end then gives the child an end of input; with length 10 and body "abc" it
        // would otherwise wait for more.
        ASSERT_TRUE(test::write_all(in.write, c.body));
        close(in.write);
        EXPECT_EQ(test::in_fresh_process({{"CONTENT_LENGTH=" + c.length}, in.read, -1},
                      [](std::vector<int>& out) { getc_all(out); }),
            c.delivered);
        close(in.read);
    }
}

TEST(RequestStream, DropsACarriageReturnAtABlockEdge)
{
    std::string body(1000, 'a');
    // With blocks of 512 bytes, index 511 is the last byte of the first block and 512 the first of
    // the second, so the carriage return must be judged before its line feed has been read. 999
    // characters are expected.
    body[511] = '\r';
    body[512] = '\n';
    std::string expected = body;
    expected.erase(511, 1);
    const test::pipe_fds in = test::make_pipe();
    ASSERT_TRUE(test::write_all(in.write, body));
    close(in.write);
    EXPECT_EQ(test::in_fresh_process({{"CONTENT_LENGTH=1000"}, in.read, -1},
                  [](std::vector<int>& out) { getc_all(out); }),
        chars(expected));
    close(in.read);
}

// Bytes that the stream must not consume stay in the pipe for the next
// reader; with a length of 0 or less it does not touch standard input.
TEST(RequestStream, ConsumesNoMoreThanTheLength)
{
    // Longer than the largest length below, so every case leaves bytes to count: length 513 must
    // leave 1487. The lengths 511, 512 and 513 lie around the edge of a block.
    const std::string body(2000, 'b');
    const struct {
        const char* length;
        std::size_t consumed;
    } cases[]
        = {{"0", 0}, {"-1", 0}, {"1", 1}, {"511", 511}, {"512", 512}, {"513", 513}, {"1500", 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const test::pipe_fds in = test::make_pipe();
        ASSERT_TRUE(test::write_all(in.write, body));
        // The delivered characters are not looked at; only what is left in the pipe counts.
        test::in_fresh_process({{"CONTENT_LENGTH="s + c.length}, in.read, -1},
            [](std::vector<int>& out) { getc_all(out); });
        // Closed before the rest is read, because a pipe shows its end only when no write end is
        // open.
        close(in.write);
        EXPECT_EQ(test::read_all(in.read).size(), body.size() - c.consumed);
        close(in.read);
    }
}

TEST(RequestStream, EndsAtAnUnreadableInput)
{
    const struct {
        const char* what;
        // Lambdas without captures convert to this pointer, so each descriptor is opened only when
        // its case runs.
        int (*open_in)();
    } cases[] = {
        {"closed", [] { return -1; }},
        {"a directory", [] { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
        {"open for writing only", [] { return open("/dev/null", O_WRONLY | O_CLOEXEC); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int in = c.open_in();
        // The length of 10 makes the stream try to read; with 0 it would end without touching the
        // descriptor.
        EXPECT_EQ(test::in_fresh_process({{"CONTENT_LENGTH=10"}, in, -1},
                      [](std::vector<int>& out) { getc_all(out); }),
            chars(""));
        if (in >= 0)
            close(in);
    }
}

// A terminal reports end of input for one read (the end-of-file key at the
// start of a line) and then goes on: so does the stream.
TEST(RequestStream, AsksAgainAfterAReadOfNoBytes)
{
    int master = -1;
    int slave = -1;
    termios mode {};
    // Raw mode turns off echo and character translation, so the bytes arrive as written. ICANON is
    // put back because the end-of-file character, set to 4 below, works only in line mode.
    cfmakeraw(&mode);
    mode.c_lflag |= ICANON;
    mode.c_cc[VEOF] = 4;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &mode, nullptr), 0);
    // openpty has no close-on-exec option, so both ends are marked afterwards.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // In line mode this makes three reads: "ab\n", then no bytes for the 0x04 at the start of a
    // line, then "cd\n".
    ASSERT_TRUE(test::write_all(master,
        "ab\n\x04"
        "cd\n"));
    const std::vector<int> got
        = test::in_fresh_process({{"CONTENT_LENGTH=100"}, slave, -1}, [](std::vector<int>& out) {
              // Exactly seven calls, 3 + 1 + 3. getc_all would not do: after the last line feed
              // another call would wait for input that never comes.
              for (int i = 0; i < 7; ++i)
                  out.push_back(request_getc());
          });
    EXPECT_EQ(got, (std::vector<int> {'a', 'b', '\n', -1, 'c', 'd', '\n'}));
    close(master);
    close(slave);
}

}  // namespace
