// The whole request through the page routine and both streams, over the
// scripted platform, against the model in page_model.h.
//
// An input is read as:
//   flags      bit 0 standard output is a character device, bit 1 the heap
//              refuses the buffer, bits 2-3 how CONTENT_LENGTH is spelt
//              (upper case, lower case, absent, mixed case after a near
//              miss), bit 4 a second matching entry after it, bit 5 the
//              value starts with the body's size in decimal
//   value      a count byte (up to 31) and that many bytes, appended to the
//              value; a zero byte ends it, as in a real environment
//   reads      a count byte (up to 15) and two bytes per read: top bits 00
//              or 01 a block of 1 to 1024 bytes of the body, 10 a read of
//              no bytes, 11 a failing read; the rest of the body follows
//              as one last block
//   writes     a count byte (up to 15) and two bytes per write: top bits 00
//              accept, 01 or 10 take at most 0 to 1099 bytes, 11 fail;
//              later writes are accepted
//   body       every byte left
//
// Each run starts both streams fresh (request_fresh, response_open), as a
// new process would, so one fuzzer process can run every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "model_length.h"
#include "page_model.h"
#include "page_routine.h"
#include "platform_script.h"
#include "request_fresh.h"
#include "response_output.h"

namespace {

class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    {
    }

    unsigned byte()
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }

    unsigned pair()
    {
        const unsigned high = byte();
        return high << 8 | byte();
    }

    std::string take(std::size_t n)
    {
        if (n > size_)
            n = size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

    std::string rest() { return take(size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

[[noreturn]] void mismatch(const char* what)
{
    std::fprintf(stderr, "fuzz_request: %s differs from the model\n", what);
    std::abort();
}

void check(bool holds, const char* what)
{
    if (!holds)
        mismatch(what);
}

std::string show(const page_call& call)
{
    const char* names[] = {"length", "getc", "puts", "putc", "put_escaped"};
    return std::string(names[static_cast<int>(call.op)]) + "(" + call.text + "/"
        + std::to_string(call.argument) + ") = " + std::to_string(call.result);
}

void check_calls(const std::vector<page_call>& got, const std::vector<page_call>& want)
{
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (!(got[i] == want[i])) {
            std::fprintf(stderr, "call %zu: got %s, want %s\n", i, show(got[i]).c_str(),
                show(want[i]).c_str());
            mismatch("the page routine's calls");
        }
    }
    if (got.size() != want.size()) {
        std::fprintf(stderr, "%zu calls, want %zu\n", got.size(), want.size());
        mismatch("the number of the page routine's calls");
    }
}

bool same_writes(const std::vector<script_write>& a, const std::vector<script_write>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].bytes != b[i].bytes || a[i].result != b[i].result)
            return false;
    }
    return true;
}

bool same_reads(const std::vector<script_read>& a, const std::vector<script_read>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].asked != b[i].asked || a[i].result != b[i].result)
            return false;
    }
    return true;
}

// The complete page for the characters the name echo received, with
// CR LF line ends: what standard output gets when no write falls short.
std::string full_page(const std::vector<page_call>& calls)
{
    std::string page;
    for (const std::string_view text : model_opening)
        page += text;
    bool echo = false;
    for (const page_call& call : calls) {
        if (call.op == page_op::length)
            echo = true;
        if (!echo || call.op != page_op::getc || call.result < 0)
            continue;
        switch (call.result) {
        case '+': page += ' '; break;
        case '&': page += "&amp;"; break;
        case '<': page += "&lt;"; break;
        case '>': page += "&gt;"; break;
        case '"': page += "&quot;"; break;
        case '\'': page += "&#39;"; break;
        default: page += static_cast<char>(call.result);
        }
    }
    for (const std::string_view text : model_closing)
        page += text;
    std::string out;
    for (const char c : page) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input_reader input(data, size);
    const unsigned flags = input.byte();
    const bool char_device = (flags & 1U) != 0;
    const bool refuse_alloc = (flags & 2U) != 0;
    const std::string value_tail = input.take(input.byte() % 32);

    std::vector<unsigned> read_codes;
    for (unsigned n = input.byte() % 16; n > 0; --n)
        read_codes.push_back(input.pair());
    std::deque<model_write> write_steps;
    for (unsigned n = input.byte() % 16; n > 0; --n) {
        const unsigned code = input.pair();
        const int amount = static_cast<int>((code & 0x3FFFU) % 1100);
        switch (code >> 14) {
        case 0: write_steps.push_back({model_write::accept, 0}); break;
        case 3: write_steps.push_back({model_write::failure, 0}); break;
        default: write_steps.push_back({model_write::take, amount});
        }
    }
    const std::string body = input.rest();

    std::string value = (flags & 32U) != 0 ? std::to_string(body.size()) : "";
    value += value_tail;
    // An environment string ends at its first zero byte.
    value = value.substr(0, value.find('\0'));
    std::vector<std::string> env {"REQUEST_METHOD=POST"};
    switch (flags >> 2 & 3U) {
    case 0: env.push_back("CONTENT_LENGTH=" + value); break;
    case 1: env.push_back("content_length=" + value); break;
    case 2: env.push_back("CONTENT_TYPE=" + value); break;
    case 3:
        env.push_back("CONTENT_LENGTHS=" + value);
        env.push_back("Content_Length=" + value);
        break;
    }
    if ((flags & 16U) != 0)
        env.push_back("CONTENT_LENGTH=100");

    std::deque<model_read> read_steps;
    std::size_t at = 0;
    for (const unsigned code : read_codes) {
        if (code >> 14 == 2) {
            read_steps.push_back({model_read::nothing, {}});
        } else if (code >> 14 == 3) {
            read_steps.push_back({model_read::failure, {}});
        } else if (at < body.size()) {
            const std::string block = body.substr(at, (code & 0x3FFFU) % 1024 + 1);
            at += block.size();
            read_steps.push_back({model_read::block, block});
        }
    }
    if (at < body.size())
        read_steps.push_back({model_read::block, body.substr(at)});

    // The program, over the scripted platform.
    script_reset();
    request_fresh();
    page_calls_clear();
    script_set_env(env);
    script_set_char_device(char_device);
    script_refuse_alloc(refuse_alloc);
    for (const model_read& r : read_steps) {
        if (r.kind == model_read::block)
            script_add_read(r.bytes);
        else if (r.kind == model_read::nothing)
            script_add_read_zero();
        else
            script_add_read_fail();
    }
    for (const model_write& w : write_steps) {
        if (w.kind == model_write::accept)
            script_add_write_accept();
        else if (w.kind == model_write::take)
            script_add_write_short(w.n);
        else
            script_add_write_fail();
    }
    response_open();
    page_main();
    const int flushed = response_flush();

    // The model.
    const int length = model_length(env).length;
    model_stdin model_in(read_steps);
    model_request request(length, model_in);
    model_response response(char_device, !refuse_alloc, write_steps);
    const std::vector<page_call> want_calls = model_page(length, request, response);
    const int want_flushed = response.flush();

    check_calls(page_calls(), want_calls);
    check(flushed == want_flushed, "response_flush's result");
    check(same_reads(script_reads(), model_in.reads), "the reads");
    check(script_stdin_consumed() == model_in.consumed, "the bytes of standard input consumed");
    check(same_writes(script_writes(), response.writes), "the write calls");
    check(script_stdout() == response.output, "standard output");

    // Rules that hold whatever the model says.
    check(script_alloc_calls() == (char_device ? 0 : 1), "the allocations");
    check(script_live_blocks() == 0, "the blocks not given back");
    const std::size_t budget = length > 0 ? static_cast<std::size_t>(length) : 0;
    check(script_stdin_consumed().size() <= budget, "the bytes read past the body");
    check(body.compare(0, script_stdin_consumed().size(), script_stdin_consumed()) == 0,
        "the bytes read");
    bool all_taken = true;
    for (const script_write& w : script_writes()) {
        check(!w.bytes.empty(), "a write of no bytes");
        all_taken = all_taken && w.result == static_cast<int>(w.bytes.size());
    }
    if (all_taken)
        check(script_stdout() == full_page(page_calls()), "the complete page");
    return 0;
}
