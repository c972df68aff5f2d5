// The response stream's results over real descriptors, each case in a
// fresh process.
#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launch.h"
#include "name_echo.h"
#include "platform.h"
#include "response_output.h"

namespace {

// The child's writes end in a SOCK_SEQPACKET socket: one record a write.
struct recorded {
    std::vector<int> results;
    std::vector<std::string> records;
};

recorded record(const std::function<void(std::vector<int>&)>& body)
{
    std::array<int, 2> sv {};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv.data()), 0);
    recorded r;
    r.results = test::in_fresh_process({{}, -1, sv[1]}, body);
    close(sv[1]);
    std::array<char, 4096> block {};
    for (;;) {
        const ssize_t n = recv(sv[0], block.data(), block.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        r.records.emplace_back(block.data(), static_cast<std::size_t>(n));
    }
    close(sv[0]);
    return r;
}

const std::string block_of_32 = "0123456789abcdef0123456789abcde\n";

TEST(ResponseStream, BuffersUntilABatchIsFull)
{
    const recorded r = record([](std::vector<int>& out) {
        response_open();
        for (int i = 0; i < 16; ++i)
            out.push_back(response_puts(block_of_32.c_str()));  // exactly 512 pending
        out.push_back(response_putc('x'));                      // delivers the 512 first
        out.push_back(response_flush());
    });
    std::vector<int> expected(16, 32);
    expected.push_back('x');
    expected.push_back(0);
    EXPECT_EQ(r.results, expected);
    std::string full;
    for (int i = 0; i < 16; ++i)
        full += block_of_32;
    EXPECT_EQ(r.records, (std::vector<std::string> {test::crlf(full), "x"}));
}

TEST(ResponseStream, DeliversBeforeATextThatDoesNotFit)
{
    const recorded r = record([](std::vector<int>& out) {
        response_open();
        const std::string five_hundred(500, 'a');
        out.push_back(response_puts(five_hundred.c_str()));
        out.push_back(response_puts("twenty bytes of text"));
        out.push_back(response_flush());
    });
    EXPECT_EQ(r.results, (std::vector<int> {500, 20, 0}));
    EXPECT_EQ(
        r.records, (std::vector<std::string> {std::string(500, 'a'), "twenty bytes of text"}));
}

TEST(ResponseStream, PassesATextLongerThanTheBufferInFullBatches)
{
    const recorded r = record([](std::vector<int>& out) {
        response_open();
        out.push_back(response_puts("ab"));
        const std::string long_text(1300, 't');
        out.push_back(response_puts(long_text.c_str()));
        out.push_back(response_flush());
    });
    EXPECT_EQ(r.results, (std::vector<int> {2, 1300, 0}));
    EXPECT_EQ(r.records,
        (std::vector<std::string> {
            "ab", std::string(512, 't'), std::string(512, 't'), std::string(276, 't')}));
}

TEST(ResponseStream, EscapesMarkupAndPassesEveryOtherByte)
{
    using namespace std::string_literals;
    const recorded r = record([](std::vector<int>& out) {
        response_open();
        for (const char c : "a<b>&\"' +\n\r\0\x1A\x80\xFF"s)
            out.push_back(echo_putc(static_cast<unsigned char>(c)));
        out.push_back(response_putc('\r'));
        out.push_back(response_putc('\n'));
        out.push_back(response_flush());
    });
    EXPECT_EQ(r.results,
        (std::vector<int> {'a', '<', 'b', '>', '&', '"', '\'', ' ', '+', '\n', '\r', 0, 0x1A, 0x80,
            0xFF, '\r', '\n', 0}));
    EXPECT_EQ(r.records,
        (std::vector<std::string> {"a&lt;b&gt;&amp;&quot;&#39;  \r\n\r\0\x1A\x80\xFF\r\r\n"s}));
}

TEST(ResponseStream, FlushWithNothingPendingWritesNothing)
{
    const recorded r = record([](std::vector<int>& out) {
        response_open();
        out.push_back(response_flush());
    });
    EXPECT_EQ(r.results, (std::vector<int> {0}));
    EXPECT_TRUE(r.records.empty());
}

// Fills the buffer to exactly 512 bytes with single characters.
void fill(std::vector<int>& out, int count)
{
    int taken = 0;
    for (int i = 0; i < count; ++i)
        taken += response_putc('y') == 'y' ? 1 : 0;
    out.push_back(taken);
}

// Standard output that takes nothing: a pipe without reader, or closed.
// Texts are still taken, a character that finds the buffer full after a
// failure is dropped, and every delivery attempt fails.
TEST(ResponseStream, AbsorbsAStandardOutputThatTakesNothing)
{
    const auto sequence = [](std::vector<int>& out) {
        platform_ignore_write_signals();
        response_open();
        out.push_back(response_puts("Content-type: text/html\n"));  // buffered: taken
        fill(out, 488);                                             // buffer full
        out.push_back(response_putc('z'));                          // delivery fails: dropped
        out.push_back(response_putc('z'));                          // room again: taken
        fill(out, 511);                                             // full again
        out.push_back(response_putc('z'));    // failed and full: dropped unwritten
        out.push_back(echo_putc('&'));        // all five bytes dropped
        out.push_back(response_puts("abc"));  // does not fit: delivery fails, dropped
        out.push_back(response_puts("abc"));  // fits the emptied buffer
        out.push_back(response_flush());
    };
    const std::vector<int> expected = {24, 488, -1, 'z', 511, -1, -1, -1, 3, -1};
    {
        SCOPED_TRACE("pipe without reader");
        const test::pipe_fds p = test::make_pipe();
        close(p.read);
        EXPECT_EQ(test::in_fresh_process({{}, -1, p.write}, sequence), expected);
        close(p.write);
    }
    {
        SCOPED_TRACE("closed");
        EXPECT_EQ(test::in_fresh_process({{}, -1, -1}, sequence), expected);
    }
}

// /dev/full is a character device whose every write fails: the stream is
// unbuffered, a lost text says so, a lost character does not.
TEST(ResponseStream, IgnoresFailedCharactersOnACharacterDevice)
{
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(test::in_fresh_process({{}, -1, full},
                  [](std::vector<int>& out) {
                      response_open();
                      out.push_back(response_puts(""));  // no write, so no failure
                      out.push_back(response_puts("text\n"));
                      out.push_back(response_putc('c'));
                      out.push_back(response_putc('c'));
                      out.push_back(echo_putc('<'));
                      out.push_back(response_puts("text\n"));
                      out.push_back(response_flush());
                  }),
        (std::vector<int> {0, -1, 'c', 'c', '<', -1, 0}));
    close(full);
}

}  // namespace
