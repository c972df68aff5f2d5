// Faults that real descriptors cannot produce on demand, through the
// scripted platform: reads and writes that fail, fall short or return
// nothing at a chosen call, and a heap that refuses the buffer.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "expected_page.h"
#include "name_echo.h"
#include "page.h"
#include "platform_script.h"
#include "request_input.h"
#include "response_output.h"

namespace {

using test::crlf;

const std::string page_opening(test::page_opening());
const std::string page_closing(test::page_closing());

std::string repeat(int n, char c)
{
    std::string out;
    out.assign(static_cast<std::size_t>(n), c);
    return out;
}

const script_read_step& nothing = script_nothing;
const script_read_step& failure = script_read_failure;
script_read_step block(std::string bytes)
{
    return script_block(std::move(bytes));
}

// A case's description as a test name.
template <class row> std::string case_name(const testing::TestParamInfo<row>& param)
{
    std::string name = param.param.name;
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            c = '_';
    }
    return name;
}

class Fault : public testing::Test {
protected:
    void SetUp() override
    {
        script_reset();
        request_open();
    }
};

// --- The request stream over scripted reads ---------------------------------

struct read_case {
    const char* name;
    const char* content_length;
    std::vector<script_read_step> reads;
    std::vector<int> delivered;         // results of successive request_getc calls
    std::vector<script_read> expected;  // the reads made: size asked, result
};

std::vector<int> chars(const std::string& text)
{
    std::vector<int> out;
    for (const char c : text)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<int> end1 {-1};
const std::vector<int> end3 {-1, -1, -1};

const std::vector<read_case> read_cases = {
    // A failing read ends the stream for good: later calls read nothing.
    {"failing read in the middle of the body", "14", {block("name=Ann"), failure, block("+Smith")},
        chars("name=Ann") + end3, {{14, 8}, {6, -1}}},
    {"failing first read", "14", {failure, block("name=Ann")}, end3, {{14, -1}}},
    {"failure after a block of carriage returns only", "10", {block("\r\r\r"), failure}, end3,
        {{10, 3}, {7, -1}}},

    // A read of no bytes is end for that call only; the next call reads on.
    {"read of no bytes, then more data", "14", {block("name"), nothing, block("=Ann+Smith")},
        chars("name") + end1 + chars("=Ann+Smith") + end3, {{14, 4}, {10, 0}, {10, 10}}},
    {"reads of no bytes in a row", "6", {nothing, nothing, block("ab")},
        end1 + end1 + chars("ab") + end1, {{6, 0}, {6, 0}, {6, 2}, {4, 0}}},
    {"standard input at its end is asked again on every call", "10", {block("abc")},
        chars("abc") + end3, {{10, 3}, {7, 0}, {7, 0}, {7, 0}}},
    // Only the budget's exhaustion, a 0x1A or a failure makes end final.
    {"end after a 0x1A is final", "10",
        {block("ab"),
            block("c\x1A"
                  "de")},
        chars("abc") + end3, {{10, 2}, {8, 4}}},

    // Short reads: every byte returned counts against the budget.
    {"short reads shrink the budget", "600", {block(repeat(100, 'x')), block(repeat(600, 'y'))},
        chars(repeat(100, 'x') + repeat(500, 'y')) + end3, {{512, 100}, {500, 500}}},
    {"a block of carriage returns only is no end", "5", {block("\r\r"), block("ab\r")},
        chars("ab") + end3, {{5, 2}, {3, 3}}},
    {"a negative length reads nothing", "-3", {block("abc")}, end3, {}},
};

void PrintTo(const read_case& c, std::ostream* os)
{
    *os << c.name;
}

class RequestReads : public Fault, public testing::WithParamInterface<read_case> { };

TEST_P(RequestReads, DeliversAndReadsAsScripted)
{
    const read_case& c = GetParam();
    script_set_env({std::string("CONTENT_LENGTH=") + c.content_length});
    script_add_reads(c.reads);

    std::vector<int> got;
    for (std::size_t i = 0; i < c.delivered.size(); ++i)
        got.push_back(request_getc());

    EXPECT_EQ(got, c.delivered);
    ASSERT_EQ(script_reads().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(script_reads()[i].asked, c.expected[i].asked) << "read " << i;
        EXPECT_EQ(script_reads()[i].result, c.expected[i].result) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, RequestReads, testing::ValuesIn(read_cases), case_name<read_case>);

// --- What is left of the body, read and dropped at the end ------------------

struct drain_case {
    const char* name;
    const char* content_length;
    std::vector<script_read_step> reads;
    int getc_calls;                     // request_getc calls before request_drain
    int drained;                        // what request_drain returns
    std::vector<script_read> expected;  // every read made, the page's first
};

const std::vector<drain_case> drain_cases = {
    {"the rest after a 0x1A, a block at a time up to the length", "1200",
        {block("name=Ann\x1A"
               "xyz"),
            block(repeat(1200, 'x'))},
        10, 0, {{512, 12}, {512, 512}, {512, 512}, {164, 164}}},
    {"the whole length before any character was asked for", "600", {block(repeat(600, 'x'))}, 0, 0,
        {{512, 512}, {88, 88}}},
    {"a read of no bytes during the page does not stop it", "10",
        {block("ab"), nothing, block("cdefgh")}, 3, -1, {{10, 2}, {8, 0}, {8, 6}, {2, 0}}},
    {"standard input ends before the length", "100", {block("ab\x1A")}, 3, -1, {{100, 3}, {97, 0}}},
    {"a failing read ends it", "100", {block("ab\x1A"), block("cd"), failure, block("ef")}, 3, -1,
        {{100, 3}, {97, 2}, {95, -1}}},
    {"after a failed read nothing is asked", "100", {block("ab"), failure, block("cd")}, 4, -1,
        {{100, 2}, {98, -1}}},
    {"the length read already", "5",
        {block("ab\x1A"
               "cd"),
            block("ef")},
        3, 0, {{5, 5}}},
    {"no length", "", {block("abc")}, 1, 0, {}},
};

void PrintTo(const drain_case& c, std::ostream* os)
{
    *os << c.name;
}

class RequestDrains : public Fault, public testing::WithParamInterface<drain_case> { };

TEST_P(RequestDrains, ReadsOnToTheLengthAndNoFurther)
{
    const drain_case& c = GetParam();
    script_set_env({std::string("CONTENT_LENGTH=") + c.content_length});
    script_add_reads(c.reads);

    for (int i = 0; i < c.getc_calls; ++i)
        request_getc();
    EXPECT_EQ(request_drain(), c.drained);
    EXPECT_EQ(request_getc(), -1);

    ASSERT_EQ(script_reads().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(script_reads()[i].asked, c.expected[i].asked) << "read " << i;
        EXPECT_EQ(script_reads()[i].result, c.expected[i].result) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RequestDrains, testing::ValuesIn(drain_cases), case_name<drain_case>);

// --- The page over scripted writes ------------------------------------------

const script_write_step& ok = script_accept;
const script_write_step& fails = script_write_failure;
script_write_step takes(int n)
{
    return script_take(n);
}

std::vector<script_write_step> oks(int n)
{
    std::vector<script_write_step> out;
    out.assign(static_cast<std::size_t>(n), ok);
    return out;
}

std::vector<script_write_step> operator+(
    std::vector<script_write_step> a, const std::vector<script_write_step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct page_case {
    std::string name;
    std::string body;                     // CONTENT_LENGTH is its length
    std::vector<script_read_step> reads;  // how standard input hands it over; one read if none
    bool char_device;
    bool refuse_alloc;
    std::vector<script_write_step> writes;
    std::string stdout_bytes;  // what a reader of standard output sees
    std::vector<int> handed;   // bytes handed to each write call, in order
};

// The bytes a text becomes on standard output.
int out_size(std::string_view text)
{
    return static_cast<int>(crlf(text).size());
}

// What each write carries when nothing is buffered: each text of the page,
// and each character of the name.
std::vector<int> unbuffered_sizes(const std::string& name)
{
    std::vector<int> sizes;
    sizes.reserve(test::page_opening_texts.size() + name.size() + test::page_closing_texts.size());
    for (const std::string_view text : test::page_opening_texts)
        sizes.push_back(out_size(text));
    for (const char c : name)
        sizes.push_back(out_size({&c, 1}));
    for (const std::string_view text : test::page_closing_texts)
        sizes.push_back(out_size(text));
    return sizes;
}

std::vector<page_case> page_cases()
{
    const std::string example = "name=Ann+Smith";
    const std::string example_page = page_opening + "Ann Smith" + page_closing;
    const std::string long_name = repeat(600, 'a');
    const std::string longer_name = repeat(1000, 'a');
    const auto& opening_texts = test::page_opening_texts;
    // The buffer's first batch: the opening and the name's first characters.
    const int first_batch
        = out_size(page_opening + repeat(512 - static_cast<int>(page_opening.size()), 'a'));
    const int closing = out_size(page_closing);
    std::vector<page_case> cases;

    // Buffered: the 100 opening bytes and 412 characters fill the buffer,
    // the 413th character makes the first delivery (520 bytes with CR LF).
    cases.push_back({"short write in the middle of a delivery", "name=" + long_name, {}, false,
        false, {takes(100)},
        crlf(page_opening + long_name).substr(0, 100) + crlf(repeat(187, 'a') + page_closing),
        {first_batch, 187 + closing}});
    // After a failed delivery a character that finds the buffer full is
    // dropped without a write; the next text that does not fit delivers.
    cases.push_back(
        {"failed flag: a full buffer drops characters unwritten", "name=" + longer_name, {}, false,
            false, {fails}, repeat(512, 'a') + crlf(page_closing), {first_batch, 512, closing}});
    cases.push_back({"failing final delivery", example, {}, false, false, {fails}, "",
        {out_size(example_page)}});
    cases.push_back({"short final delivery", example, {}, false, false, {takes(50)},
        crlf(example_page).substr(0, 50), {out_size(example_page)}});
    // "&" stands at 509: "&am" fills the buffer, "p" makes a delivery that
    // fails and is dropped, ";" finds room again.
    cases.push_back({"a reference cut by a failed delivery", "name=" + repeat(409, 'a') + "&", {},
        false, false, {fails}, crlf(";" + page_closing), {first_batch, out_size(";") + closing}});

    // A read of no bytes inside the prefix stands in for its fifth
    // character: the '=' is echoed, and the name ends one character early.
    cases.push_back({"read of no bytes inside the prefix", example,
        {block("name"), nothing, block("=Ann+Smith")}, false, false, {},
        crlf(page_opening + "=Ann Smit" + page_closing), {out_size(example_page)}});

    // The buffer refused on a pipe: unbuffered, each write leaves at once.
    cases.push_back({"refused buffer", example, {}, false, true, {}, crlf(example_page),
        unbuffered_sizes("Ann Smith")});
    cases.push_back({"refused buffer: a failed character write sets the flag", example, {}, false,
        true, oks(9) + std::vector {fails}, crlf(page_opening + page_closing), [] {
            auto s = unbuffered_sizes("");
            s.insert(s.begin() + 9, 1);
            return s;
        }()});
    cases.push_back({"refused buffer: a failed text leaves the flag clear", example, {}, false,
        true, oks(2) + std::vector {fails},
        crlf(example_page)
            .erase(crlf(opening_texts[0]).size() + crlf(opening_texts[1]).size(),
                crlf(opening_texts[2]).size()),
        unbuffered_sizes("Ann Smith")});
    cases.push_back({"refused buffer: a short character write counts as failed", example, {}, false,
        true, oks(9) + std::vector {takes(0)}, crlf(page_opening + page_closing), [] {
            auto s = unbuffered_sizes("");
            s.insert(s.begin() + 9, 1);
            return s;
        }()});

    // A character device: unbuffered, and a failed character is ignored.
    cases.push_back({"character device: a failed character write is ignored", example, {}, true,
        false, oks(9) + std::vector {fails}, crlf(page_opening + "nn Smith" + page_closing),
        unbuffered_sizes("Ann Smith")});
    cases.push_back({"character device: a failed text returns -1", example, {}, true, false,
        std::vector {fails}, crlf(example_page).substr(crlf(opening_texts[0]).size()),
        unbuffered_sizes("Ann Smith")});
    return cases;
}

void PrintTo(const page_case& c, std::ostream* os)
{
    *os << c.name;
}

class PageWrites : public Fault, public testing::WithParamInterface<page_case> { };

TEST_P(PageWrites, AbsorbsTheFault)
{
    const page_case& c = GetParam();
    script_set_env({"CONTENT_LENGTH=" + std::to_string(c.body.size())});
    script_add_reads(c.reads.empty() ? std::vector {block(c.body)} : c.reads);
    script_set_char_device(c.char_device);
    script_refuse_alloc(c.refuse_alloc);
    script_add_writes(c.writes);

    response_open();
    page::main(0, nullptr, nullptr);
    response_flush();

    EXPECT_EQ(script_stdout(), c.stdout_bytes);
    std::vector<int> handed;
    for (const script_write& w : script_writes())
        handed.push_back(static_cast<int>(w.bytes.size()));
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(script_alloc_calls(), c.char_device ? 0 : 1);
    EXPECT_EQ(script_live_blocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PageWrites, testing::ValuesIn(page_cases()), case_name<page_case>);

// --- Stream results one call at a time ---------------------------------------

TEST_F(Fault, FailedDeliveryDropsTheTextThatCausedIt)
{
    script_add_writes({fails});
    response_open();
    const std::string filler = repeat(500, 'f');
    ASSERT_EQ(response_puts(filler.c_str()), 500);
    EXPECT_EQ(response_puts("twenty bytes of text"), -1);  // 520 > 512: delivery fails
    EXPECT_EQ(response_puts("kept\n"), 5);                 // taken after the failure
    EXPECT_EQ(response_flush(), 0);
    ASSERT_EQ(script_writes().size(), 2U);
    EXPECT_EQ(script_stdout(), "kept\r\n");
}

TEST_F(Fault, UnbufferedFailedFlagSparesTextsAndDropsCharactersUnwritten)
{
    script_refuse_alloc(true);
    script_add_writes({fails});
    response_open();
    EXPECT_EQ(response_putc('a'), -1);  // sets the flag
    EXPECT_EQ(response_putc('b'), -1);  // no write attempt
    EXPECT_EQ(echo_putc('<'), -1);
    EXPECT_EQ(response_puts("text\n"), 5);
    EXPECT_EQ(response_putc('c'), -1);
    EXPECT_EQ(response_flush(), 0);
    ASSERT_EQ(script_writes().size(), 2U);
    EXPECT_EQ(script_stdout(), "text\r\n");
}

}  // namespace
