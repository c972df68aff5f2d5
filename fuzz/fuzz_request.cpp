// The whole request through the page routine and both streams, over the
// scripted platform, against the model in page_model.h.
//
// An input is read as:
//   flags      bit 0 standard output is a character device, bit 1 the heap
//              refuses the buffer, bits 2-3 how CONTENT_LENGTH is spelt
//              (upper case, lower case, absent, mixed case after a near
//              miss), bit 4 a second matching entry after it, bit 5 the
//              value starts with the body's size in decimal, bit 6
//              standard input is a socket: the rest of the body is read
//              at the end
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
// Each run starts both streams fresh (request_open, response_open), as a
// new process would, so one fuzzer process can run every input. What is
// compared is what can be seen from outside: the bytes of standard input
// consumed, the bytes handed to each write call and what each took, and
// what standard output received.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_page.h"
#include "fuzz_target.h"
#include "input_reader.h"
#include "model_length.h"
#include "page.h"
#include "page_model.h"
#include "platform_script.h"
#include "request_input.h"
#include "response_output.h"

namespace {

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

// The complete page, with CR LF line ends, for a request whose body
// arrived as consumed: what standard output gets when no write falls short.
std::string full_page(int length, const std::string& consumed)
{
    std::string body;
    for (const char c : consumed.substr(0, consumed.find('\x1A'))) {
        if (c != '\r')
            body += c;
    }
    const std::size_t name_size = length > 5 ? static_cast<std::size_t>(length) - 5 : 0;
    const std::string name = body.size() > 5 ? body.substr(5, name_size) : "";
    std::string shown;
    for (const char c : name) {
        const std::string_view reference = model_reference(c);
        if (c == '+')
            shown += ' ';
        else if (reference.empty())
            shown += c;
        else
            shown += reference;
    }
    return test::page(shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input_reader input(data, size);
    const unsigned flags = input.byte();
    const bool char_device = (flags & 1U) != 0;
    const bool refuse_alloc = (flags & 2U) != 0;
    const bool socket = (flags & 64U) != 0;
    const std::string value_tail = input.take(input.byte() % 32);

    std::vector<unsigned> read_codes;
    for (unsigned n = input.byte() % 16; n > 0; --n)
        read_codes.push_back(input.pair());
    std::vector<script_write_step> write_steps;
    for (unsigned n = input.byte() % 16; n > 0; --n) {
        const unsigned code = input.pair();
        const int amount = static_cast<int>((code & 0x3FFFU) % 1100);
        switch (code >> 14) {
        case 0: write_steps.push_back(script_accept); break;
        case 3: write_steps.push_back(script_write_failure); break;
        default: write_steps.push_back(script_take(amount));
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
        env.emplace_back("CONTENT_LENGTH=100");

    std::vector<script_read_step> read_steps;
    std::size_t at = 0;
    for (const unsigned code : read_codes) {
        if (code >> 14 == 2) {
            read_steps.push_back(script_nothing);
        } else if (code >> 14 == 3) {
            read_steps.push_back(script_read_failure);
        } else if (at < body.size()) {
            const std::string block = body.substr(at, (code & 0x3FFFU) % 1024 + 1);
            at += block.size();
            read_steps.push_back(script_block(block));
        }
    }
    if (at < body.size())
        read_steps.push_back(script_block(body.substr(at)));

    // The program, over the scripted platform.
    script_reset();
    request_open();
    script_set_env(env);
    script_set_char_device(char_device);
    script_refuse_alloc(refuse_alloc);
    script_add_reads(read_steps);
    script_add_writes(write_steps);
    response_open();
    page::main(0, nullptr, nullptr);
    response_flush();
    // What the page read, before the rest of the body is.
    const std::size_t page_reads = script_reads().size();
    const std::size_t page_consumed = script_stdin_consumed().size();
    const int drained = socket ? request_drain() : 0;

    // The model.
    const int length = model_length(env);
    model_stdin model_in(read_steps);
    model_request request(length, model_in);
    model_response response(char_device, !refuse_alloc, write_steps);
    model_page(length, request, response);
    if (socket)
        check(request.drain() == drained, "the drain's result");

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
    // A read of no bytes is an end for that call only: in the field prefix
    // it stands in for a character, so what follows it shifts. Unless one
    // was followed by more bytes, and with every write taken, the page is
    // the complete page for the bytes consumed.
    bool paused = false;
    bool resumed = false;
    for (std::size_t i = 0; i < page_reads; ++i) {
        const script_read& r = script_reads()[i];
        resumed = resumed || (paused && r.result > 0);
        paused = paused || r.result <= 0;
    }
    if (all_taken && !resumed)
        check(
            script_stdout() == full_page(length, script_stdin_consumed().substr(0, page_consumed)),
            "the complete page");
    return 0;
}
