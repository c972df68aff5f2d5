// Requests on the FastCGI route: the CGI page for every request however
// it is cut into records, on kept connections and others; management
// records, refusals and aborts; malformed input, which ends its
// connection alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fastcgi.h"
#include "fastcgi_fixture.h"
#include "length_cases.h"

namespace test {
namespace {

// ---- Requests -------------------------------------------------------------

struct page_case {
    const char* what;
    params_list params;
    std::string body;
};

std::vector<page_case> page_cases()
{
    std::string long_name = "name=";
    for (int i = 0; i < 600; ++i)
        long_name += i % 7 == 0 ? "&<" : "xyz+";
    std::vector<page_case> cases = {
        {"the worked example", fcgi::post_params("14"), "name=Ann+Smith"},
        {"markup and plus signs", fcgi::post_params("20"), "name=<a href='x'>&+\""},
        {"no CONTENT_LENGTH", {{"REQUEST_METHOD", "POST"}}, "name=Nobody"},
        {"the name in lower case", {{"content_length", "9"}}, "name=Ann+Smith"},
        {"a length past the body", fcgi::post_params("100"), "name=Short"},
        {"a body past the length", fcgi::post_params("8"), "name=Bob+and+the+rest"},
        {"carriage returns and 0x1A", fcgi::post_params("30"),
            "name=A\r\nB\r\nC\x1A"
            "after"},
        {"a name of many records", fcgi::post_params(std::to_string(long_name.size())), long_name},
        {"spaces and a sign", {{"CONTENT_LENGTH", " \t+12"}}, "name=Ann+Smith"},
        {"a negative length", {{"CONTENT_LENGTH", "-1"}}, "name=Ann"},
        {"the first of two lengths", {{"CONTENT_LENGTH", "7"}, {"CONTENT_LENGTH", "14"}},
            "name=Ann+Smith"},
        {"a long param before the length",
            {{"HTTP_COOKIE", std::string(70000, 'c')}, {"CONTENT_LENGTH", "14"}}, "name=Ann+Smith"},
        {"an empty body", fcgi::post_params("0"), ""},
    };
    return cases;
}

// How the requests are cut into records.
struct encoding {
    const char* what;
    std::size_t piece;
    unsigned char padding;
    bool four_byte_lengths;
};

constexpr std::array<encoding, 4> encodings = {{
    {"whole records", 65535, 0, false},
    {"seven-byte records", 7, 0, false},
    {"one-byte records with padding", 1, 3, false},
    {"four-byte lengths, padded", 100, 7, true},
}};

// Request ids a server may use: nginx and lighttpd use 1, others count.
constexpr std::array<unsigned, 4> ids = {1, 2, 300, 65535};

// One kept connection takes every case in turn, each cut in every way,
// request ids changing: each answer must be the CGI route's page.
TEST(FastcgiRequests, GetTheCgiPageOnAKeptConnection)
{
    const listener l = unix_listener();
    const responder greet(l);
    const descriptor s = connect_to(l);
    unsigned n = 0;
    for (const page_case& c : page_cases()) {
        const std::string page = cgi_page(c.params, c.body);
        for (const encoding& e : encodings) {
            SCOPED_TRACE(std::string(c.what) + ", " + e.what);
            fcgi::request r;
            r.id = ids[n++ % ids.size()];
            r.flags = fcgi::keep_conn;
            r.params = c.params;
            r.body = c.body;
            r.piece = e.piece;
            r.padding = e.padding;
            r.four_byte_lengths = e.four_byte_lengths;
            send_bytes(s, fcgi::encode(r));
            expect_answer(records_of(receive(s, 1)), r.id, page);
        }
    }
}

// Without FCGI_KEEP_CONN each connection carries one request and then
// closes, over TCP too, where closing with the rest of the body unread
// would reset the connection and could lose the answer.
TEST(FastcgiRequests, CloseAfterOneRequestWithoutKeepConn)
{
    for (const bool tcp : {false, true}) {
        const listener l = tcp ? tcp_listener() : unix_listener();
        const responder greet(l);
        for (const page_case& c : page_cases()) {
            SCOPED_TRACE(std::string(c.what) + (tcp ? ", TCP" : ", Unix"));
            const descriptor s = connect_to(l);
            fcgi::request r;
            r.params = c.params;
            r.body = c.body;
            send_bytes(s, fcgi::encode(r));
            expect_answer(records_of(receive(s)), 1, cgi_page(c.params, c.body));
        }
    }
}

// Without FCGI_KEEP_CONN the rest of STDIN is read before the connection
// closes, however far it runs past CONTENT_LENGTH: a socket closed with
// bytes unread is reset, the server's send fails, and over TCP the answer
// may be lost with it.
TEST(FastcgiRequests, ReadTheRestOfTheBodyBeforeClosing)
{
    const listener l = unix_listener();
    const responder greet(l);
    for (const std::size_t past : {std::size_t {1}, std::size_t {9000}, std::size_t {60000}}) {
        SCOPED_TRACE(std::to_string(past) + " bytes past the length");
        const descriptor s = connect_to(l);
        fcgi::request r;
        r.params = fcgi::post_params("14");
        r.body = "name=Ann+Smith" + std::string(past, 'x');
        send_bytes(s, fcgi::encode(r));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    }
}

// The last STDOUT record, the empty STDOUT and END_REQUEST leave in one
// write (fastcgi.h). Over a socket that keeps each write a message of its
// own, an answer comes as one message for each STDOUT record with content.
TEST(FastcgiRequests, EndEachAnswerInTheWriteOfItsLastRecord)
{
    const listener l = unix_listener(SOCK_SEQPACKET);
    const responder greet(l);
    const descriptor s = connect_to(l);
    for (const page_case& c : page_cases()) {
        fcgi::request r;
        r.flags = fcgi::keep_conn;
        r.params = c.params;
        r.body = c.body;
        const std::string request = fcgi::encode(r);
        // Each message is read whole: greet's reads are far larger.
        if (request.size() > 60000)
            continue;
        SCOPED_TRACE(c.what);
        send_bytes(s, request, 512);
        std::vector<std::string> messages;
        std::string got;
        while (fcgi::answer_for(fcgi::decode(got), 1).ends == 0) {
            std::array<char, 65536> block {};
            pollfd p = {s.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 20000), 1) << "the responder stopped answering";
            const ssize_t n = read(s.fd(), block.data(), block.size());
            ASSERT_GT(n, 0);
            messages.emplace_back(block.data(), static_cast<std::size_t>(n));
            got += messages.back();
        }
        const std::vector<fcgi::decoded> records = records_of(got);
        EXPECT_EQ(messages.size(),
            std::count_if(records.begin(), records.end(), [](const fcgi::decoded& record) {
                return record.type == fcgi::stdout_stream && !record.content.empty();
            }));
        expect_answer(records, 1, cgi_page(c.params, c.body));
    }
}

// CONTENT_LENGTH among the params by the same rules as in the environment:
// the look-up and conversion tables of the CGI tests, each entry a param.
TEST(FastcgiRequests, FindTheLengthAsTheEnvironmentDoes)
{
    const listener l = unix_listener();
    const responder greet(l);
    const descriptor s = connect_to(l);
    const std::string body = "name=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<test::length_case> cases = test::length_lookup_cases();
    for (const test::length_case& c : test::length_value_cases())
        cases.push_back(c);
    for (const test::length_case& c : cases) {
        params_list params;
        for (const std::string& entry : c.env) {
            // An entry without '=' has no counterpart among params.
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos)
                params.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
        SCOPED_TRACE(
            params.empty() ? "no params" : params.front().first + "=" + params.front().second);
        fcgi::request r;
        r.flags = fcgi::keep_conn;
        r.params = params;
        r.body = body;
        send_bytes(s, fcgi::encode(r));
        expect_answer(records_of(receive(s, 1)), 1, cgi_page(params, body));
    }
}

// The worked example cut at every byte, each cut on a connection of its
// own, and a kept sequence of different bodies sent a byte per write.
TEST(FastcgiRequests, AnswerWhereverTheBytesAreCut)
{
    const listener l = unix_listener();
    const responder greet(l);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    const std::string page = test::page("Ann Smith");
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, cut));
        usleep(100);  // room for the responder to read the first part alone
        send_bytes(s, request.substr(cut));
        expect_answer(records_of(receive(s)), 1, page);
    }

    const std::array<std::string, 3> bodies
        = {"name=Ann+Smith", "name=<&>", "name=" + std::string(700, 'q')};
    const descriptor s = connect_to(l);
    std::string sequence;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        sequence += fcgi::encode(post(bodies[i], static_cast<unsigned>(i + 1), fcgi::keep_conn));
    send_bytes(s, sequence, 1);
    const std::vector<fcgi::decoded> records = records_of(receive(s, 3));
    for (std::size_t i = 0; i < bodies.size(); ++i)
        expect_answer(records, static_cast<unsigned>(i + 1),
            cgi_page(fcgi::post_params(std::to_string(bodies[i].size())), bodies[i]));
}

// A thousand connections open at once, each its own process, each
// answered with its own page.
TEST(FastcgiRequests, ServeAThousandConnectionsAtOnce)
{
    constexpr int count = 1000;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < count + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < count + 64)
        GTEST_SKIP() << "this test process may not open " << count << " connections";
    const listener l = unix_listener();
    const responder greet(l);
    std::vector<descriptor> connections;
    connections.reserve(count);
    for (int i = 0; i < count; ++i)
        connections.push_back(connect_to(l));
    for (int i = 0; i < count; ++i)
        send_bytes(connections[static_cast<std::size_t>(i)],
            fcgi::encode(post("name=Visitor+" + std::to_string(i))));
    for (int i = 0; i < count; ++i) {
        const fcgi::answer a
            = fcgi::answer_for(records_of(receive(connections[static_cast<std::size_t>(i)])), 1);
        ASSERT_EQ(a.out, test::page("Visitor " + std::to_string(i)));
        ASSERT_EQ(a.ends, 1);
    }
}

// ---- Management records, refusals, aborts ----------------------------------

TEST(FastcgiManagement, AnswersValuesAndUnknownTypes)
{
    const listener l = unix_listener();
    const responder greet(l);
    const descriptor s = connect_to(l);
    const std::string asked = fcgi::pair("FCGI_MAX_CONNS", "") + fcgi::pair("FCGI_NOT_A_VALUE", "")
        + fcgi::pair("FCGI_MPXS_CONNS", "", true) + fcgi::pair("FCGI_MAX_REQS", "")
        + fcgi::pair(std::string(300, 'F'), "");
    // Between a request's params and its body as well as on their own.
    fcgi::request r = post("name=Ann+Smith", 1, fcgi::keep_conn);
    const std::string request = fcgi::encode(r);
    const std::size_t body_at = request.find(fcgi::record(fcgi::stdin_stream, 1, r.body));
    send_bytes(s,
        fcgi::record(fcgi::get_values, 0, asked) + fcgi::record(fcgi::get_values, 0, "")
            + fcgi::record(200, 0, "ignored", 2) + fcgi::record(fcgi::get_values_result, 0, "")
            + request.substr(0, body_at)
            + fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MPXS_CONNS", ""))
            + request.substr(body_at));
    const std::vector<fcgi::decoded> records = records_of(receive(s, 1));
    ASSERT_GE(records.size(), 5U);
    EXPECT_EQ(records[0].type, fcgi::get_values_result);
    EXPECT_EQ(records[0].id, 0U);
    const std::string bound = std::to_string(fastcgi_connection_bound);
    const params_list values
        = {{"FCGI_MAX_CONNS", bound}, {"FCGI_MAX_REQS", bound}, {"FCGI_MPXS_CONNS", "0"}};
    EXPECT_EQ(fcgi::pairs_of(records[0].content), values);
    EXPECT_EQ(records[1].type, fcgi::get_values_result);
    EXPECT_EQ(records[1].content, "");
    EXPECT_EQ(records[2].type, fcgi::unknown_type);
    EXPECT_EQ(records[2].content, std::string("\xC8\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(records[3].type, fcgi::unknown_type);
    EXPECT_EQ(records[3].content, std::string("\x0A\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(records[4].type, fcgi::get_values_result);
    EXPECT_EQ(fcgi::pairs_of(records[4].content), (params_list {{"FCGI_MPXS_CONNS", "0"}}));
    expect_answer(records, 1, test::page("Ann Smith"));
}

// Roles other than the responder's are refused; with FCGI_KEEP_CONN the
// connection then takes the next request, without it it closes.
TEST(FastcgiManagement, RefusesOtherRoles)
{
    const listener l = unix_listener();
    const responder greet(l);
    for (const unsigned role : {0U, 2U, 3U, 9U}) {
        SCOPED_TRACE("role " + std::to_string(role));
        fcgi::request refused = post("name=Ann+Smith", 5);
        const std::string rest = fcgi::encode(refused).substr(16);
        const descriptor kept = connect_to(l);
        send_bytes(kept,
            fcgi::begin(5, role, fcgi::keep_conn) + rest + fcgi::encode(post("name=Next", 6)));
        const std::vector<fcgi::decoded> records = records_of(receive(kept));
        const fcgi::answer a = fcgi::answer_for(records, 5);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.ends, 1);
        EXPECT_EQ(a.protocol_status, fcgi::unknown_role);
        expect_answer(records, 6, test::page("Next"));

        const descriptor single = connect_to(l);
        send_bytes(single, fcgi::begin(5, role) + rest + fcgi::encode(post("name=Next", 6)));
        const std::vector<fcgi::decoded> alone = records_of(receive(single));
        ASSERT_EQ(alone.size(), 1U);
        EXPECT_EQ(fcgi::answer_for(alone, 5).protocol_status, fcgi::unknown_role);
    }
}

// A second BEGIN_REQUEST while one is in progress is refused, the first is
// answered, and records for requests not in progress are dropped.
TEST(FastcgiManagement, RefusesASecondRequestAndIgnoresOtherIds)
{
    const listener l = unix_listener();
    const responder greet(l);
    const descriptor s = connect_to(l);
    const fcgi::request first = post("name=Ann+Smith", 1);
    const std::string request = fcgi::encode(first);
    const std::size_t body_at = request.find(fcgi::record(fcgi::stdin_stream, 1, first.body));
    send_bytes(s,
        fcgi::stream(fcgi::params, 9, fcgi::pair("CONTENT_LENGTH", "3"))
            + fcgi::record(fcgi::stdin_stream, 9, "xyz") + request.substr(0, body_at)
            + fcgi::begin(2) + fcgi::record(fcgi::abort_request, 2, "")
            + fcgi::record(fcgi::stdin_stream, 2, "name=Other") + request.substr(body_at));
    const std::vector<fcgi::decoded> records = records_of(receive(s));
    const fcgi::answer refused = fcgi::answer_for(records, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.ends, 1);
    EXPECT_EQ(refused.protocol_status, fcgi::cant_mpx_conn);
    EXPECT_EQ(fcgi::answer_for(records, 9).ends, 0);
    expect_answer(records, 1, test::page("Ann Smith"));
}

// ABORT_REQUEST before the params end or in the middle of the body is
// answered with END_REQUEST alone, and a kept connection goes on.
TEST(FastcgiManagement, AnswersAnAbortAndGoesOn)
{
    const listener l = unix_listener();
    const responder greet(l);
    const std::string pairs = fcgi::pair("CONTENT_LENGTH", "100");
    struct abort_case {
        const char* what;
        bool keep;
        std::string start;  // what comes before the abort
    };
    const std::array<abort_case, 3> aborts = {{
        {"in the params", true,
            fcgi::begin(4, fcgi::responder, fcgi::keep_conn)
                + fcgi::record(fcgi::params, 4, pairs)},
        {"in the body", true,
            fcgi::begin(4, fcgi::responder, fcgi::keep_conn) + fcgi::stream(fcgi::params, 4, pairs)
                + fcgi::record(fcgi::stdin_stream, 4, "name=Ab")},
        {"in the body, without keep-conn", false,
            fcgi::begin(4) + fcgi::stream(fcgi::params, 4, pairs)
                + fcgi::record(fcgi::stdin_stream, 4, "name=Ab")},
    }};
    for (const auto& [what, keep, start] : aborts) {
        SCOPED_TRACE(what);
        const descriptor s = connect_to(l);
        send_bytes(s, start);
        usleep(1000);  // the page may be waiting for the body by now
        send_bytes(
            s, fcgi::record(fcgi::abort_request, 4, "") + fcgi::encode(post("name=After", 5)));
        const std::vector<fcgi::decoded> records = records_of(receive(s));
        const fcgi::answer aborted = fcgi::answer_for(records, 4);
        EXPECT_EQ(aborted.ends, 1);
        EXPECT_EQ(aborted.protocol_status, fcgi::request_complete);
        EXPECT_FALSE(aborted.out_ended);
        if (keep)
            expect_answer(records, 5, test::page("After"));
        else
            EXPECT_EQ(fcgi::answer_for(records, 5).ends, 0);
    }
}

// ---- Malformed input -------------------------------------------------------

// Each of these ends its connection after the request before it has been
// answered, with nothing sent but whole records; the next connection is
// served as if nothing happened.
TEST(FastcgiMalformed, EndsTheConnectionAlone)
{
    std::string bad_version = fcgi::begin(2);
    bad_version[0] = '\x02';
    const std::string params_2 = fcgi::stream(fcgi::params, 2, fcgi::pair("CONTENT_LENGTH", "14"));
    const std::array<std::pair<const char*, std::string>, 9> cases = {{
        {"another version", bad_version + params_2},
        {"a BEGIN_REQUEST of 7 bytes",
            fcgi::record(fcgi::begin_request, 2, std::string("\0\1\0\0\0\0\0", 7))},
        {"a BEGIN_REQUEST for request id 0", fcgi::begin(0)},
        {"the same request begun twice", fcgi::begin(2) + fcgi::begin(2)},
        {"the body before the params end",
            fcgi::begin(2) + fcgi::record(fcgi::params, 2, fcgi::pair("A", "b"))
                + fcgi::record(fcgi::stdin_stream, 2, "x")},
        {"a pair cut short by the end of the params",
            fcgi::begin(2)
                + fcgi::record(fcgi::params, 2,
                    std::string("\x0A\x01"
                                "abc",
                        5))
                + fcgi::record(fcgi::params, 2, "")},
        {"a four-byte length of 2^31-1",
            fcgi::begin(2)
                + fcgi::record(fcgi::params, 2,
                    std::string("\xFF\xFF\xFF\xFF\x01"
                                "abc",
                        8))
                + fcgi::record(fcgi::params, 2, "")},
        {"a GET_VALUES cut short",
            fcgi::record(fcgi::get_values, 0,
                std::string("\x0E\x00"
                            "FCGI",
                    6))},
        {"a header cut short", std::string("\x01\x05\x00", 3)},
    }};
    const listener l = unix_listener();
    const responder greet(l);
    for (const auto& [what, bad] : cases) {
        SCOPED_TRACE(what);
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)) + bad);
        shutdown(s.fd(), SHUT_WR);
        const std::vector<fcgi::decoded> records = records_of(receive(s, 0, ending::reset_allowed));
        expect_answer(records, 1, test::page("Ann Smith"));
        EXPECT_EQ(fcgi::answer_for(records, 2).ends, 0);
        EXPECT_EQ(fcgi::answer_for(records, 2).out, "");
        for (const fcgi::decoded& r : records)
            EXPECT_NE(r.type, fcgi::get_values_result);
    }
    // Input that ends inside a record's content, in the middle of a body.
    const descriptor s = connect_to(l);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    send_bytes(s, request.substr(0, request.size() - 14));
    shutdown(s.fd(), SHUT_WR);
    const std::vector<fcgi::decoded> records = records_of(receive(s));
    EXPECT_EQ(fcgi::answer_for(records, 1).ends, 0);

    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

}  // namespace
}  // namespace test
