// The FastCGI transport: a record reader over one fixed input buffer, a
// name-value reader that never stores a pair, and a writer that holds one
// STDOUT record back so that the last one, the empty STDOUT and
// END_REQUEST leave in a single write.
//
// Memory is fixed whatever the peer sends: a length the peer gives is
// only ever counted down, never added to another or used to size
// anything, and of a name or value only what can matter is kept (a name
// of at most 15 bytes, the running conversion of CONTENT_LENGTH's value).
// The first CONTENT_LENGTH counts, so the params after it are skipped
// unread: nothing in them could change the request.
//
// One request at a time: web servers never multiplex requests on a
// connection, so a second BEGIN_REQUEST while one is in progress is
// refused with FCGI_CANT_MPX_CONN, and GET_VALUES_RESULT says so. Records
// for a request that is not in progress are read and dropped. A record of
// another version, a BEGIN_REQUEST of the wrong size, a pair cut short by
// the end of its stream, a STDIN before the params ended, or input ending
// inside a record end the connection, with nothing more sent.
#include "fastcgi.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "chunk.h"
#include "descriptor.h"
#include "handover.h"
#include "length_rule.h"

namespace {

constexpr unsigned char version_1 = 1;
constexpr unsigned char type_begin_request = 1;
constexpr unsigned char type_abort_request = 2;
constexpr unsigned char type_end_request = 3;
constexpr unsigned char type_params = 4;
constexpr unsigned char type_stdin = 5;
constexpr unsigned char type_stdout = 6;
constexpr unsigned char type_get_values = 9;
constexpr unsigned char type_get_values_result = 10;
constexpr unsigned char type_unknown_type = 11;
constexpr unsigned role_responder = 1;
constexpr unsigned char flag_keep_conn = 1;
constexpr unsigned char status_request_complete = 0;
constexpr unsigned char status_cant_mpx_conn = 1;
constexpr unsigned char status_unknown_role = 3;

constexpr std::size_t header_size = 8;
constexpr std::size_t begin_body_size = 8;
constexpr std::size_t end_record_size = header_size + 8;

// Input is read in blocks of this size; a server's whole request usually
// fits in one.
constexpr std::size_t input_size = 8192;
// The largest STDOUT content of one record: more than the response stream
// hands over in one write, so each write is one record.
constexpr std::size_t stdout_room = 2048;

// Writes value in decimal at `at`; returns the end of it.
constexpr char* put_decimal(char* at, std::uint32_t value)
{
    std::array<char, 10> digits {};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10U);
        value /= 10U;
    } while (value != 0);
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

// A number in decimal, as GET_VALUES_RESULT gives it.
struct decimal_text {
    std::array<char, 10> digits;  // the digits, most significant first
    std::size_t size;             // how many there are
};

decimal_text decimal(std::uint32_t value)
{
    decimal_text text {};
    text.size
        = static_cast<std::size_t>(put_decimal(text.digits.data(), value) - text.digits.data());
    return text;
}

// The answers to GET_VALUES: the connections served at once (each in a
// process of its own while a request is in it, or waiting), the requests
// (one a process), and one request at a time on a connection.
constexpr std::array<std::string_view, 3> value_names
    = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
std::array<decimal_text, 3> value_answers = {decimal(1), decimal(1), decimal(0)};
// Names longer than any the reader looks for are skipped unread.
constexpr std::size_t kept_name_size = 15;

// What the content of the record being read goes to.
enum class sink { skip, params, values, body };

// What pump reads until.
enum class goal { next, request, body, body_end };

struct connection_state {
    std::size_t pos;                         // next unread byte of input
    std::size_t end;                         // end of the bytes read into input
    bool closed;                             // no more records are read, nor anything sent
    bool between;                            // a kept connection's request answered, and no next
                                             // one begun (the answered one's last STDIN record
                                             // may still come: Apache sends it after the answer)
    const volatile std::sig_atomic_t* stop;  // set: a wait between requests gives up
    bool gave_up;                            // it did: the connection is whole, nothing of it held
    std::size_t used;                        // the most of input any read filled
};

struct record_state {
    sink to;                // where the content goes
    std::uint32_t content;  // content bytes still to come
    std::uint32_t padding;  // padding bytes to come after them
};

struct fastcgi_request_state {
    bool active;        // begun, and END_REQUEST not yet sent
    unsigned id;        // its request id
    bool keep;          // FCGI_KEEP_CONN: the connection outlives it
    bool params_open;   // its PARAMS stream has not ended
    bool body_open;     // its STDIN stream has not ended
    bool aborted;       // ABORT_REQUEST came for it
    bool length_found;  // a param named CONTENT_LENGTH came
    int length;         // that param's value, converted
};

// A stream of name-value pairs, a byte at a time when it must be.
struct pairs_state {
    bool values;  // a GET_VALUES's names, not a request's params
    enum { name_length, value_length, name_bytes, value_bytes } stage;  // what the next byte is
    int length_bytes;                                // bytes of a four-byte length still to come
    std::uint32_t length;                            // the length being read
    std::uint32_t name_size;                         // the name's length
    std::uint32_t name_left;                         // bytes of the name still to come
    std::uint32_t value_left;                        // bytes of the value still to come
    int matched;                                     // the wanted name the pair has, -1 for none
    std::array<unsigned char, kept_name_size> name;  // a name short enough to matter
    length_conversion conversion;                    // of CONTENT_LENGTH's value
};

connection_state conn;
record_state rec;
fastcgi_request_state req;
pairs_state params_pairs;
pairs_state values_pairs;
unsigned wanted_values;  // the value_names the GET_VALUES being read asked for
std::size_t held;        // bytes of reply ready to go: one STDOUT record, held back
std::size_t reply_used;  // the most of reply any answer filled
// The buffers are outside the state records, so that starting afresh
// clears the cursors and leaves the bytes, which nothing reads unwritten.
std::array<unsigned char, input_size> input;
// The STDOUT record held back, and room for the empty STDOUT and
// END_REQUEST after it.
std::array<unsigned char, header_size + stdout_room + header_size + end_record_size> reply;
std::array<unsigned char, 128> control;  // a management answer or a refusal

void put_header(unsigned char* at, unsigned char type, unsigned id, std::size_t content)
{
    at[0] = version_1;
    at[1] = type;
    at[2] = static_cast<unsigned char>(id >> 8U);
    at[3] = static_cast<unsigned char>(id);
    at[4] = static_cast<unsigned char>(content >> 8U);
    at[5] = static_cast<unsigned char>(content);
    at[6] = 0;  // no padding
    at[7] = 0;
}

// Stores an END_REQUEST record at `at`; returns its size.
std::size_t put_end_request(unsigned char* at, unsigned id, unsigned char status)
{
    put_header(at, type_end_request, id, end_record_size - header_size);
    std::fill_n(at + header_size, end_record_size - header_size, 0);
    at[header_size + 4] = status;  // after the application status, 0
    return end_record_size;
}

// The one way a connection ends: nothing more is read or sent.
void end_connection()
{
    conn.closed = true;
}

void send(const unsigned char* bytes, std::size_t size)
{
    while (size > 0 && !conn.closed) {
        const int n = descriptor_write(handover_connection_fd, bytes, static_cast<int>(size));
        if (n <= 0) {
            end_connection();
            return;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void refuse(unsigned id, unsigned char status)
{
    send(control.data(), put_end_request(control.data(), id, status));
}

// Reads until at least need bytes wait. False when the input ended first.
[[gnu::noinline]] bool fill_more(std::size_t need)
{
    while (conn.end - conn.pos < need) {
        // What is left moves to the start; usually nothing is.
        const std::size_t left = conn.end - conn.pos;
        if (left > 0 && conn.pos > 0)
            std::memmove(input.data(), input.data() + conn.pos, left);
        conn.pos = 0;
        conn.end = left;
        // Between two requests, at a record's boundary with nothing held, the wait
        // gives up when its flag is set: the connection goes back to the
        // accepting process, or lingers, or closes. Whether the last
        // request's STDIN has ended does not matter: a server may leave its
        // empty record out once the body is all there (Apache does when
        // the answer comes first), and one that sends it late sends it
        // wherever the connection is then, where it ends nothing.
        unsigned char* const into = input.data() + conn.end;
        const auto room = static_cast<int>(input_size - conn.end);
        const bool idle = conn.between && left == 0 && rec.content == 0 && rec.padding == 0;
        const int got = idle
            ? descriptor_read_unless(handover_connection_fd, into, room, *conn.stop)
            : descriptor_read(handover_connection_fd, into, room);
        if (got <= 0) {
            conn.gave_up = idle && got < 0 && *conn.stop != 0;
            end_connection();
            return false;
        }
        conn.end += static_cast<std::size_t>(got);
        conn.used = std::max(conn.used, conn.end);
    }
    return true;
}

bool fill(std::size_t need)
{
    return conn.end - conn.pos >= need || fill_more(need);
}

bool at_pair_start(const pairs_state& pairs)
{
    return pairs.stage == pairs_state::name_length && pairs.length_bytes == 0;
}

void pair_done(pairs_state& pairs)
{
    if (pairs.matched >= 0) {
        if (pairs.values) {
            wanted_values |= 1U << static_cast<unsigned>(pairs.matched);
        } else {
            req.length = length_convert_result(pairs.conversion);
            req.length_found = true;
        }
    }
    pairs.stage = pairs_state::name_length;
}

void name_done(pairs_state& pairs)
{
    pairs.matched = -1;
    const std::string_view name(reinterpret_cast<const char*>(pairs.name.data()),
        std::min<std::size_t>(pairs.name_size, kept_name_size));
    if (pairs.values) {
        for (std::size_t i = 0; i < value_names.size(); ++i) {
            if (pairs.name_size == value_names[i].size() && name == value_names[i])
                pairs.matched = static_cast<int>(i);
        }
    } else if (pairs.name_size == length_name.size()
        && length_name_matches_counted(pairs.name.data())) {
        pairs.matched = 0;
        pairs.conversion = {};
    }
    pairs.stage = pairs_state::value_bytes;
    if (pairs.value_left == 0)
        pair_done(pairs);
}

// A length of one byte (high bit clear) or four (high bit set, then 31
// bits); true when it is complete.
bool take_length_byte(pairs_state& pairs, unsigned char c)
{
    if (pairs.length_bytes == 0) {
        if ((c & 0x80U) == 0) {
            pairs.length = c;
            return true;
        }
        pairs.length = c & 0x7FU;
        pairs.length_bytes = 3;
        return false;
    }
    pairs.length = pairs.length << 8U | c;
    return --pairs.length_bytes == 0;
}

// Takes name bytes from p on; returns how many.
std::size_t take_name(pairs_state& pairs, const unsigned char* p, std::size_t n)
{
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(n, pairs.name_left));
    if (pairs.name_size <= kept_name_size)
        std::memcpy(pairs.name.data() + (pairs.name_size - pairs.name_left), p, take);
    pairs.name_left -= take;
    if (pairs.name_left == 0)
        name_done(pairs);
    return take;
}

// Takes value bytes from p on; returns how many.
std::size_t take_value(pairs_state& pairs, const unsigned char* p, std::size_t n)
{
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(n, pairs.value_left));
    if (pairs.matched >= 0 && !pairs.values) {
        for (std::uint32_t i = 0; i < take && length_convert_step(pairs.conversion, p[i]); ++i) { }
    }
    pairs.value_left -= take;
    if (pairs.value_left == 0)
        pair_done(pairs);
    return take;
}

// Takes the params pairs from p on that lie whole before end with
// one-byte lengths, which is how servers send them, without a step of the
// byte-at-a-time reader for any (bench/RESULTS.md, the fast paths).
// Returns where it stopped: at the end, before a pair it cannot take so,
// or after a CONTENT_LENGTH.
const unsigned char* take_whole_params(const unsigned char* p, const unsigned char* end)
{
    while (end - p >= 2) {
        const unsigned name_size = p[0];
        const unsigned value_size = p[1];
        if (((name_size | value_size) & 0x80U) != 0
            || static_cast<std::size_t>(end - p) < 2 + name_size + value_size)
            break;
        const unsigned char* const name = p + 2;
        const unsigned char* const value = name + name_size;
        p = value + value_size;
        if (name_size == length_name.size() && length_name_matches_counted(name)) {
            length_conversion conversion {};
            for (const unsigned char* v = value; v != p && length_convert_step(conversion, *v);
                 ++v) { }
            req.length = length_convert_result(conversion);
            req.length_found = true;
            break;
        }
    }
    return p;
}

// Takes n bytes of a pairs stream. The first CONTENT_LENGTH counts, as
// in the environment: the params after it are not read.
void take_pairs(pairs_state& pairs, const unsigned char* p, std::size_t n)
{
    const unsigned char* const end = p + n;
    while (p != end && (pairs.values || !req.length_found)) {
        if (!pairs.values && at_pair_start(pairs)) {
            const unsigned char* const stop = take_whole_params(p, end);
            if (stop != p) {
                p = stop;
                continue;
            }
        }
        const auto left = static_cast<std::size_t>(end - p);
        switch (pairs.stage) {
        case pairs_state::name_length:
            if (take_length_byte(pairs, *p++)) {
                pairs.name_size = pairs.length;
                pairs.name_left = pairs.length;
                pairs.stage = pairs_state::value_length;
            }
            break;
        case pairs_state::value_length:
            if (take_length_byte(pairs, *p++)) {
                pairs.value_left = pairs.length;
                pairs.stage = pairs_state::name_bytes;
                if (pairs.name_left == 0)
                    name_done(pairs);
            }
            break;
        case pairs_state::name_bytes: p += take_name(pairs, p, left); break;
        case pairs_state::value_bytes: p += take_value(pairs, p, left); break;
        }
    }
}

// GET_VALUES_RESULT with the wanted values the GET_VALUES asked for.
void answer_values()
{
    if (!at_pair_start(values_pairs)) {
        end_connection();
        return;
    }
    std::size_t size = header_size;
    for (std::size_t i = 0; i < value_names.size(); ++i) {
        if ((wanted_values & (1U << i)) == 0)
            continue;
        control[size++] = static_cast<unsigned char>(value_names[i].size());
        control[size++] = static_cast<unsigned char>(value_answers[i].size);
        std::memcpy(control.data() + size, value_names[i].data(), value_names[i].size());
        size += value_names[i].size();
        std::memcpy(control.data() + size, value_answers[i].digits.data(), value_answers[i].size);
        size += value_answers[i].size;
    }
    put_header(control.data(), type_get_values_result, 0, size - header_size);
    send(control.data(), size);
}

void answer_unknown_type(unsigned char type)
{
    put_header(control.data(), type_unknown_type, 0, 8);
    std::fill_n(control.data() + header_size, 8, 0);
    control[header_size] = type;
    send(control.data(), header_size + 8);
}

void begin_request(unsigned id)
{
    if (rec.content != begin_body_size || id == 0 || !fill(begin_body_size)) {
        end_connection();
        return;
    }
    const unsigned char* const body = input.data() + conn.pos;
    conn.pos += begin_body_size;
    rec.content = 0;
    const unsigned role = static_cast<unsigned>(body[0]) << 8U | body[1];
    const bool keep = (body[2] & flag_keep_conn) != 0;
    if (req.active) {
        if (id == req.id)
            end_connection();
        else
            refuse(id, status_cant_mpx_conn);
        return;
    }
    if (role != role_responder) {
        refuse(id, status_unknown_role);
        if (!keep)
            end_connection();
        return;
    }
    req = fastcgi_request_state {};
    req.active = true;
    conn.between = false;
    req.id = id;
    req.keep = keep;
    req.params_open = true;
    req.body_open = true;
    params_pairs = pairs_state {};
}

// Params after their stream's end, or for no request in progress, are
// dropped.
void start_params(unsigned id)
{
    if (!req.active || id != req.id || !req.params_open)
        return;
    if (rec.content > 0)
        rec.to = sink::params;
    else if (at_pair_start(params_pairs))
        req.params_open = false;
    else
        end_connection();
}

// STDIN is followed to its end even after the request was answered, so
// that a connection that is to close reads it all first.
void start_stdin(unsigned id)
{
    if (id != req.id || !req.body_open)
        return;
    if (req.active && req.params_open)
        end_connection();
    else if (rec.content == 0)
        req.body_open = false;
    else if (req.active)
        rec.to = sink::body;
}

void start_record()
{
    if (!fill(header_size))
        return;
    const unsigned char* const h = input.data() + conn.pos;
    conn.pos += header_size;
    if (h[0] != version_1) {
        end_connection();
        return;
    }
    const unsigned char type = h[1];
    const unsigned id = static_cast<unsigned>(h[2]) << 8U | h[3];
    rec.to = sink::skip;
    rec.content = static_cast<std::uint32_t>(h[4]) << 8U | h[5];
    rec.padding = h[6];
    switch (type) {
    case type_begin_request: begin_request(id); break;
    case type_abort_request:
        if (req.active && id == req.id)
            req.aborted = true;
        break;
    case type_params: start_params(id); break;
    case type_stdin: start_stdin(id); break;
    case type_get_values:
        if (id == 0) {
            values_pairs = pairs_state {};
            values_pairs.values = true;
            wanted_values = 0;
            rec.to = sink::values;
            if (rec.content == 0)
                answer_values();
        }
        break;
    default:
        if (id == 0)
            answer_unknown_type(type);
        break;
    }
}

bool body_waiting()
{
    return rec.to == sink::body && rec.content > 0 && conn.pos < conn.end;
}

bool reached(goal g)
{
    if (conn.closed)
        return true;
    switch (g) {
    // A request begun, or bytes of one to come once the last one's STDIN
    // has ended (what follows is then another request's, or management).
    case goal::next:
        return req.active
            || (rec.content == 0 && rec.padding == 0 && (!req.body_open || req.aborted)
                && conn.pos < conn.end);
    case goal::request: return req.active && (!req.params_open || req.aborted);
    case goal::body: return req.aborted || !req.body_open || body_waiting();
    case goal::body_end: return !req.body_open;
    }
    return true;
}

// Takes one step through the input: a record's header, or as much of its
// content or padding as has been read.
void step(goal g)
{
    if (rec.content == 0 && rec.padding == 0) {
        start_record();
        return;
    }
    if (conn.pos == conn.end) {
        conn.pos = 0;
        conn.end = 0;
        if (!fill(1))
            return;
    }
    const std::size_t have = conn.end - conn.pos;
    if (rec.content > 0) {
        if (rec.to == sink::body && g == goal::body)
            return;
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(have, rec.content));
        if (rec.to == sink::params)
            take_pairs(params_pairs, input.data() + conn.pos, n);
        else if (rec.to == sink::values)
            take_pairs(values_pairs, input.data() + conn.pos, n);
        conn.pos += n;
        rec.content -= n;
        if (rec.content == 0 && rec.to == sink::values)
            answer_values();
        return;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(have, rec.padding));
    conn.pos += n;
    rec.padding -= n;
}

void pump(goal g)
{
    while (!reached(g))
        step(g);
}

}  // namespace

void fastcgi_limits(std::uint32_t connections, std::uint32_t requests)
{
    value_answers[0] = decimal(connections);
    value_answers[1] = decimal(requests);
}

void fastcgi_open(const volatile std::sig_atomic_t& stop, bool between)
{
    // How much of the input the connection has used so far stays known,
    // when it is opened again between two requests, for the wipe.
    const std::size_t used = conn.used;
    conn = connection_state {};
    conn.used = used;
    conn.stop = &stop;
    conn.between = between;
    rec = record_state {};
    req = fastcgi_request_state {};
    held = 0;
}

bool fastcgi_await()
{
    pump(goal::next);
    return !conn.closed;
}

bool fastcgi_gave_up()
{
    return conn.gave_up;
}

void fastcgi_wipe()
{
    std::fill_n(input.data(), conn.used, 0);
    std::fill_n(reply.data(), reply_used, 0);
    control.fill(0);
    params_pairs = pairs_state {};
    values_pairs = pairs_state {};
    conn.used = 0;
    reply_used = 0;
}

bool fastcgi_request_begin()
{
    for (;;) {
        pump(goal::request);
        if (conn.closed)
            return false;
        if (!req.aborted)
            break;
        // Aborted before its params ended: the page never runs.
        fastcgi_request_end();
    }
    return true;
}

void fastcgi_request_end()
{
    if (conn.closed)
        return;
    std::size_t size = held;
    if (req.aborted) {
        size = 0;
    } else {
        put_header(reply.data() + size, type_stdout, req.id, 0);
        size += header_size;
    }
    size += put_end_request(reply.data() + size, req.id, status_request_complete);
    reply_used = std::max(reply_used, size);
    send(reply.data(), size);
    held = 0;
    req.active = false;
    conn.between = req.keep;
    if (!req.keep) {
        // A socket closed with unread bytes may reset the connection and
        // lose the answer on its way; an aborted request's STDIN may never
        // come at all.
        if (!req.aborted)
            pump(goal::body_end);
        end_connection();
    }
}

void fastcgi_close()
{
    if (conn.closed)
        return;
    if (!req.aborted)
        pump(goal::body_end);
    end_connection();
}

int fastcgi_read(unsigned char* bytes, int size)
{
    pump(goal::body);
    if (conn.closed || req.aborted)
        return -1;
    if (!body_waiting())
        return 0;
    const auto n = std::min({static_cast<std::size_t>(size), static_cast<std::size_t>(rec.content),
        conn.end - conn.pos});
    chunk_copy(bytes, input.data() + conn.pos, n);
    conn.pos += n;
    rec.content -= static_cast<std::uint32_t>(n);
    return static_cast<int>(n);
}

int fastcgi_write(const unsigned char* bytes, int size)
{
    if (conn.closed || req.aborted || !req.active)
        return -1;
    auto left = static_cast<std::size_t>(size);
    while (left > 0) {
        // The record held back goes out first; this one is held instead.
        send(reply.data(), held);
        held = 0;
        if (conn.closed)
            return -1;
        const std::size_t take = std::min(left, stdout_room);
        put_header(reply.data(), type_stdout, req.id, take);
        std::memcpy(reply.data() + header_size, bytes, take);
        held = header_size + take;
        reply_used = std::max(reply_used, held);
        bytes += take;
        left -= take;
    }
    return size;
}

int fastcgi_body_length()
{
    return req.length_found ? req.length : 0;
}
