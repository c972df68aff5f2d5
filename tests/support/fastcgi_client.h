// A FastCGI client of our own, as plain functions over strings: records
// and name-value pairs encoded as a web server sends them, and the
// records a responder sends decoded. The tests drive the real program
// with it over real sockets; the fuzzer builds its streams with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fcgi {

enum : unsigned char {
    begin_request = 1,
    abort_request = 2,
    end_request = 3,
    params = 4,
    stdin_stream = 5,
    stdout_stream = 6,
    stderr_stream = 7,
    data_stream = 8,
    get_values = 9,
    get_values_result = 10,
    unknown_type = 11,
};

enum : unsigned char { request_complete = 0, cant_mpx_conn = 1, overloaded = 2, unknown_role = 3 };

constexpr unsigned responder = 1;
constexpr unsigned char keep_conn = 1;

// One record with its content (at most 65535 bytes) and padding bytes.
std::string record(
    unsigned char type, unsigned id, std::string_view content, unsigned char padding = 0);

// One name-value pair; with four_byte_lengths both lengths take four
// bytes even when one would do.
std::string pair(std::string_view name, std::string_view value, bool four_byte_lengths = false);

// BEGIN_REQUEST's record.
std::string begin(unsigned id, unsigned role = responder, unsigned char flags = 0);

// A whole stream (PARAMS, STDIN) as records of at most piece bytes of
// content each, then the empty record that ends it.
std::string stream(unsigned char type, unsigned id, std::string_view bytes,
    std::size_t piece = 65535, unsigned char padding = 0);

struct request {
    unsigned id = 1;
    unsigned char flags = 0;
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
    std::size_t piece = 65535;  // most content per record
    unsigned char padding = 0;  // on every PARAMS and STDIN record
    bool four_byte_lengths = false;
};

// The params a server sends for a form's POST with this CONTENT_LENGTH.
std::vector<std::pair<std::string, std::string>> post_params(std::string_view length);

// The whole request: BEGIN_REQUEST, its PARAMS stream, its STDIN stream.
std::string encode(const request& r);

struct decoded {
    unsigned version;
    unsigned char type;
    unsigned id;
    std::string content;
};

// The records in bytes, and in rest what follows the last whole one.
std::vector<decoded> decode(std::string_view bytes, std::string* rest = nullptr);

// What a responder sent for one request.
struct answer {
    std::string out;                // its STDOUT content
    std::string err;                // its STDERR content
    bool out_ended = false;         // the empty STDOUT came
    int ends = 0;                   // END_REQUEST records for it
    int protocol_status = -1;       // of the last one
    unsigned app_status = 0;        // of the last one
    bool stdout_after_end = false;  // a STDOUT record followed its END_REQUEST
};
answer answer_for(const std::vector<decoded>& records, unsigned id);

// The name-value pairs of a GET_VALUES_RESULT's content, in order.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view content);

}  // namespace fcgi
