// A connection's record stream through the FastCGI transport, the streams
// and the page routine, over a scripted connection. For a well-formed
// stream each request's STDOUT content must be the page model's output
// (page_model.h) for the same CONTENT_LENGTH and body; for any stream,
// everything sent must be whole records of the kinds a responder sends,
// and the run must end, with every heap block given back.
//
// An input is read as:
//   flags      bit 0 the rest of the input is the connection's bytes as
//              they are (no model); bit 1 writes fail after a number of
//              bytes (a pair follows); bit 2 one byte of the stream built
//              below is changed (a pair for where, a byte to add to it)
//   pieces     a count byte (up to 15) and a byte per read of the
//              connection: 1 to 256 bytes, used in turn
//   requests   a count byte (1 to 4), then for each:
//     id       a pair (0 taken as 1)
//     shape    bit 0 FCGI_KEEP_CONN, bit 1 another role, bit 2 four-byte
//              lengths, bit 3 a GET_VALUES before the body, bits 5-7
//              padding on every record
//     piece    most content per record (0: 65535)
//     params   a count byte (up to 7), then for each a kind byte: bits
//              0-2 the name (CONTENT_LENGTH in three spellings, two near
//              misses, another name, a name of its own that follows as a
//              count byte and bytes, a 200-byte name), bit 3 the value
//              starts with the body's size, bit 4 a 300-byte value before
//              the rest
//     body     a pair (up to 2047) and that many bytes
//     values   for each param, a count byte (up to 31) and the rest of
//              its value
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fastcgi.h"
#include "fastcgi_client.h"
#include "fuzz_target.h"
#include "input_reader.h"
#include "model_length.h"
#include "page.h"
#include "page_model.h"
#include "platform_fastcgi_script.h"
#include "request_input.h"
#include "response_output.h"

namespace {

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_fastcgi: %s\n", what);
        std::abort();
    }
}

struct planned {
    unsigned id = 1;
    bool keep = false;
    bool responder = true;
    std::vector<std::string> env;  // the params as environment entries
    std::string body;
};

std::string param_name(unsigned kind, input_reader& input)
{
    switch (kind & 7U) {
    case 0: return "CONTENT_LENGTH";
    case 1: return "content_length";
    case 2: return "Content_Length";
    case 3: return "CONTENT_LENGTHS";
    case 4: return "CONTENT_LENGT";
    case 5: return "HTTP_HOST";
    case 6: {
        // A name holds no '=': the environment could not tell where it ends.
        std::string name = input.take(input.byte() % 21);
        for (char& c : name) {
            if (c == '=')
                c = '_';
        }
        return name;
    }
    default: return {std::string(200, 'N')};
    }
}

// Runs the connection as a connection process does; nothing stops it.
void serve()
{
    static const volatile std::sig_atomic_t never = 0;
    fastcgi_open(never);
    while (fastcgi_request_begin()) {
        response_open();
        request_open();
        page::main(0, nullptr, nullptr);
        response_flush();
        fastcgi_request_end();
    }
}

// Everything sent is whole records of the kinds a responder sends; the
// last may be cut short where the peer stopped taking them.
std::vector<fcgi::decoded> sent_records(bool peer_went_away)
{
    std::string rest;
    std::vector<fcgi::decoded> records = fcgi::decode(connection_output(), &rest);
    check(rest.empty() || peer_went_away, "a record cut short");
    for (const fcgi::decoded& r : records) {
        check(r.version == 1, "a record of another version");
        const bool management = r.type == fcgi::get_values_result || r.type == fcgi::unknown_type;
        check(management == (r.id == 0), "a record for the wrong request id");
        check(management || r.type == fcgi::stdout_stream || r.type == fcgi::end_request,
            "a record a responder does not send");
    }
    return records;
}

// What the page model writes for a request's variables and body.
std::string model_output(const planned& p)
{
    const int length = model_length(p.env);
    model_stdin in({script_block(p.body)});
    model_request request(length, in);
    model_response response(false, true, {});
    model_page(length, request, response);
    return response.output;
}

// For each request in turn, the records up to its END_REQUEST: the
// connection ends after a request without FCGI_KEEP_CONN.
void check_answers(const std::vector<planned>& plan, const std::vector<fcgi::decoded>& records)
{
    std::size_t at = 0;
    for (const planned& p : plan) {
        std::string out;
        bool out_ended = false;
        bool ended = false;
        for (; at < records.size() && !ended; ++at) {
            const fcgi::decoded& r = records[at];
            if (r.id == 0)
                continue;
            check(r.id == p.id, "a record for another request");
            if (r.type == fcgi::stdout_stream) {
                check(!out_ended, "STDOUT after its end");
                out_ended = r.content.empty();
                out += r.content;
            } else {
                check(r.content.size() == 8, "an END_REQUEST of the wrong size");
                const int status = static_cast<unsigned char>(r.content[4]);
                check(status == (p.responder ? fcgi::request_complete : fcgi::unknown_role),
                    "the END_REQUEST status");
                ended = true;
            }
        }
        check(ended, "a request left unanswered");
        if (p.responder) {
            check(out_ended, "STDOUT not ended");
            check(out == model_output(p), "STDOUT differs from the model");
        } else {
            check(out.empty(), "STDOUT for a refused role");
        }
        if (!p.keep)
            break;
    }
    for (; at < records.size(); ++at)
        check(records[at].id == 0, "a record after the last answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input_reader input(data, size);
    const unsigned flags = input.byte();
    const long write_limit = (flags & 2U) != 0 ? static_cast<long>(input.pair()) : -1;
    std::size_t change_at = 0;
    unsigned change_by = 0;
    if ((flags & 4U) != 0) {
        change_at = input.pair();
        change_by = input.byte() % 255 + 1;
    }
    std::vector<std::size_t> pieces;
    for (unsigned n = input.byte() % 16; n > 0; --n)
        pieces.push_back(input.byte() + 1);

    std::string stream;
    std::vector<planned> plan;
    if ((flags & 1U) != 0) {
        stream = input.rest();
    } else {
        for (unsigned n = input.byte() % 4 + 1; n > 0; --n) {
            planned p;
            p.id = input.pair();
            if (p.id == 0)
                p.id = 1;
            const unsigned shape = input.byte();
            p.keep = (shape & 1U) != 0;
            p.responder = (shape & 2U) == 0;
            const bool four_byte_lengths = (shape & 4U) != 0;
            const auto padding = static_cast<unsigned char>(shape >> 5);
            const unsigned piece_byte = input.byte();
            const std::size_t piece = piece_byte == 0 ? 65535 : piece_byte;
            std::vector<std::pair<unsigned, std::string>> names;
            for (unsigned count = input.byte() % 8; count > 0; --count) {
                const unsigned kind = input.byte();
                std::string name = param_name(kind, input);
                names.emplace_back(kind, std::move(name));
            }
            p.body = input.take(input.pair() % 2048);
            std::string pairs;
            for (const auto& [kind, name] : names) {
                std::string value = (kind & 8U) != 0 ? std::to_string(p.body.size()) : "";
                if ((kind & 16U) != 0)
                    value += std::string(300, ' ');
                value += input.take(input.byte() % 32);
                pairs += fcgi::pair(name, value, four_byte_lengths);
                p.env.push_back(name);
                p.env.back() += '=';
                p.env.back() += value;
            }
            std::string request
                = fcgi::begin(p.id, p.responder ? fcgi::responder : 2, p.keep ? fcgi::keep_conn : 0)
                + fcgi::stream(fcgi::params, p.id, pairs, piece, padding);
            if ((shape & 8U) != 0) {
                request += fcgi::record(fcgi::get_values, 0,
                    fcgi::pair("FCGI_MAX_CONNS", "") + fcgi::pair("FCGI_MPXS_CONNS", ""));
            }
            request += fcgi::stream(fcgi::stdin_stream, p.id, p.body, piece, padding);
            stream += request;
            plan.push_back(std::move(p));
        }
        if ((flags & 4U) != 0 && !stream.empty()) {
            auto& c = stream[change_at % stream.size()];
            c = static_cast<char>(static_cast<unsigned char>(c) + change_by);
        }
    }

    connection_script(stream, pieces, write_limit);
    serve();

    check(connection_live_blocks() == 0, "blocks not given back");
    const std::vector<fcgi::decoded> records = sent_records(write_limit >= 0);
    if (!plan.empty() && (flags & 6U) == 0)
        check_answers(plan, records);
    return 0;
}
