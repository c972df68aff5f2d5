// The real program as a FastCGI responder: a listening socket as its
// standard input, a client of our own (fastcgi_client.h) on real Unix and
// TCP sockets. Every page is checked against what the same program writes
// as a CGI program for the same CONTENT_LENGTH and body.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi.h"
#include "fastcgi_client.h"
#include "launch.h"
#include "length_cases.h"
#include "proc.h"

namespace {

using params_list = std::vector<std::pair<std::string, std::string>>;

// ---- Fixtures: listeners, the responder, connections ----------------------

// Closes a descriptor when it goes out of scope.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd)
        : fd_(fd)
    {
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    descriptor& operator=(descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A listening socket and how to reach it.
struct listener {
    descriptor socket;
    std::string path;        // a Unix socket's file, or empty
    int type = SOCK_STREAM;  // a Unix socket's type
    sockaddr_in address {};  // a TCP socket's address
};

std::string temporary_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern
        = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/greet-fastcgi-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// SOCK_SEQPACKET keeps each write of greet's a message of its own.
listener unix_listener(int type = SOCK_STREAM)
{
    static const std::string directory = temporary_directory();
    static int count = 0;
    listener l;
    l.path = directory + "/" + std::to_string(count++) + ".sock";
    l.type = type;
    unlink(l.path.c_str());
    l.socket = descriptor(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    l.path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(l.socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(l.socket.fd(), 4096) != 0)
        std::abort();
    return l;
}

// On a loopback address of these tests' own: the server tests pick free
// ports on 127.0.0.1, and one of their clients could otherwise reach a
// responder here that took the port in between, and hold a process of it.
listener tcp_listener()
{
    listener l;
    l.socket = descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    l.address.sin_family = AF_INET;
    l.address.sin_addr.s_addr = htonl(0x7F0A0001U);  // 127.10.0.1
    socklen_t size = sizeof l.address;
    if (bind(l.socket.fd(), reinterpret_cast<sockaddr*>(&l.address), sizeof l.address) != 0
        || listen(l.socket.fd(), 4096) != 0
        || getsockname(l.socket.fd(), reinterpret_cast<sockaddr*>(&l.address), &size) != 0)
        std::abort();
    return l;
}

// A connection to a listener; for TCP, from the given loopback address,
// with the receive buffer fixed at receive_buffer bytes when it is not 0.
descriptor connect_to(const listener& l, const char* from = "127.0.0.1", int receive_buffer = 0)
{
    if (!l.path.empty()) {
        descriptor s(socket(AF_UNIX, l.type | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        l.path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << errno;
        return s;
    }
    descriptor s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
        setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0
        || connect(s.fd(), reinterpret_cast<const sockaddr*>(&l.address), sizeof l.address) != 0)
        ADD_FAILURE() << "connect: " << errno;
    return s;
}

// Writes bytes in writes of at most piece bytes each.
void send_bytes(const descriptor& s, std::string_view bytes, std::size_t piece = 1U << 20U)
{
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, piece);
        ASSERT_TRUE(test::write_all(s.fd(), part));
        bytes.remove_prefix(part.size());
    }
}

// How a connection may end: a reset is a failure unless the responder
// was meant to drop what it had not read (a refused peer, a malformed
// record).
enum class ending { orderly, reset_allowed };

// Reads until the connection's end, or until `ends` END_REQUEST records
// (when ends > 0) have come. A responder silent for 20 seconds fails.
std::string receive(const descriptor& s, int ends = 0, ending how = ending::orderly)
{
    const test::read_outcome got
        = test::read_to_end(s.fd(), 20000, [ends](const std::string& bytes) {
              int seen = 0;
              for (const fcgi::decoded& r : fcgi::decode(bytes))
                  seen += r.type == fcgi::end_request ? 1 : 0;
              return ends > 0 && seen >= ends;
          });
    if (got.error == ETIMEDOUT)
        ADD_FAILURE() << "the responder stopped answering";
    else if (got.error != 0 && how == ending::orderly)
        ADD_FAILURE() << "the connection ended with " << std::strerror(got.error);
    return got.bytes;
}

// Whole records only: nothing is sent that is not a well-formed record.
std::vector<fcgi::decoded> records_of(const std::string& bytes)
{
    std::string rest;
    std::vector<fcgi::decoded> records = fcgi::decode(bytes, &rest);
    EXPECT_EQ(rest, "") << "a record cut short";
    for (const fcgi::decoded& r : records)
        EXPECT_EQ(r.version, 1U);
    return records;
}

// greet serving a listener, its standard output and error on pipes that
// must stay empty.
class responder {
public:
    explicit responder(
        const listener& l, const std::vector<std::string>& env = {}, const char* program = nullptr)
    {
        const test::pipe_fds out = test::make_pipe();
        const test::pipe_fds err = test::make_pipe();
        const test::child_io io = {l.socket.fd(), out.write, err.write};
        pid_ = program != nullptr ? test::spawn_program(program, env, io)
                                  : test::spawn_greet(env, io);
        close(out.write);
        close(err.write);
        out_ = descriptor(out.read);
        err_ = descriptor(err.read);
    }
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;
    responder(responder&&) = delete;
    responder& operator=(responder&&) = delete;

    // Ends the accepting process (which never ends by itself) and checks
    // that nothing came on descriptors 1 and 2. Connections' processes
    // end with their connections, which the caller has closed by now.
    ~responder()
    {
        if (!ended_) {
            kill(pid_, SIGTERM);
            test::wait_status(pid_);
        }
        EXPECT_EQ(test::read_all(out_.fd()), "") << "written to standard output";
        EXPECT_EQ(test::read_all(err_.fd()), "") << "written to standard error";
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits for the starter to end (a test has stopped it) and returns its
    // wait status.
    int wait()
    {
        ended_ = true;
        return test::wait_status(pid_);
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    descriptor out_;
    descriptor err_;
};

// What the same program writes as a CGI program for these variables and
// body: the page each FastCGI request must get as STDOUT content. Entries
// naming the length after the first are left out: the CGI route takes the
// first anyway, and a runner such as qemu-user keeps only one per name,
// the last.
std::string cgi_page(const params_list& params, const std::string& body)
{
    std::vector<std::string> env;
    bool length_seen = false;
    for (const auto& [name, value] : params) {
        const bool names_length
            = name.size() == 14 && strncasecmp(name.c_str(), "CONTENT_LENGTH", 14) == 0;
        if (names_length && length_seen)
            continue;
        length_seen = length_seen || names_length;
        env.push_back(name);
        env.back() += '=';
        env.back() += value;
    }
    return test::run_greet(env, body).out;
}

// Expects a complete, successful answer with exactly this STDOUT content.
void expect_answer(const std::vector<fcgi::decoded>& records, unsigned id, const std::string& page)
{
    const fcgi::answer a = fcgi::answer_for(records, id);
    EXPECT_EQ(a.out, page) << "request " << id;
    EXPECT_TRUE(a.out_ended) << "request " << id;
    EXPECT_EQ(a.ends, 1) << "request " << id;
    EXPECT_EQ(a.protocol_status, fcgi::request_complete) << "request " << id;
    EXPECT_EQ(a.app_status, 0U) << "request " << id;
    EXPECT_FALSE(a.stdout_after_end) << "request " << id;
    EXPECT_EQ(a.err, "") << "request " << id;
}

fcgi::request post(std::string body, unsigned id = 1, unsigned char flags = 0)
{
    fcgi::request r;
    r.id = id;
    r.flags = flags;
    r.params = fcgi::post_params(std::to_string(body.size()));
    r.body = std::move(body);
    return r;
}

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

// ---- Who may connect ---------------------------------------------------------

// FCGI_WEB_SERVER_ADDRS admits the TCP peers it lists; a refused peer sees
// its connection closed unanswered. Unix sockets are the file's business.
TEST(FastcgiPeers, OnlyListedTcpPeersAreServed)
{
    struct peer_case {
        const char* list;  // null: not set
        const char* from;
        bool served;
    };
    const std::array<peer_case, 9> cases = {{
        {nullptr, "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {" 127.0.0.3 , 127.0.0.2", "127.0.0.2", true},
        {"\t127.0.0.2\t ,127.0.0.3", "127.0.0.2", true},
        {"127.0.0.3, 127.0.0.2 ", "127.0.0.2", true},
        {"127.0.0.3,127.0.0.2", "127.0.0.4", false},
        {"", "127.0.0.1", false},
        {"::1,not-an-address", "127.0.0.1", false},
    }};
    for (const peer_case& c : cases) {
        SCOPED_TRACE(std::string(c.list != nullptr ? c.list : "(not set)") + " from " + c.from);
        std::vector<std::string> env;
        if (c.list != nullptr)
            env.push_back(std::string("FCGI_WEB_SERVER_ADDRS=") + c.list);
        const listener l = tcp_listener();
        const responder greet(l, env);
        const descriptor s = connect_to(l, c.from);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        const std::string got = receive(s, 0, c.served ? ending::orderly : ending::reset_allowed);
        if (c.served)
            expect_answer(records_of(got), 1, test::page("Ann Smith"));
        else
            EXPECT_EQ(got, "");
    }
    const listener l = unix_listener();
    const responder greet(l, {"FCGI_WEB_SERVER_ADDRS=127.0.0.2"});
    const descriptor s = connect_to(l);
    send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
    expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
}

// ---- The mode --------------------------------------------------------------

// Only a listening socket makes greet a responder: a connected socket as
// standard input (as some servers give a CGI program) is a CGI request.
TEST(FastcgiMode, AConnectedSocketIsACgiRequest)
{
    std::array<int, 2> pair {};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    const descriptor ours(pair[0]);
    const test::pipe_fds out = test::make_pipe();
    const pid_t pid = test::spawn_greet({"CONTENT_LENGTH=14"}, {pair[1], out.write, -1});
    close(pair[1]);
    close(out.write);
    send_bytes(ours, "name=Ann+Smith");
    EXPECT_EQ(test::read_all(out.read), test::page("Ann Smith"));
    close(out.read);
    EXPECT_TRUE(test::exited_cleanly(test::wait_status(pid)));
}

// A server may hand its listener over non-blocking (a socket unit with
// NonBlocking=, a supervisor that polls it too): an accept with nothing
// waiting then fails at once, and greet must wait for the next
// connection rather than end.
TEST(FastcgiMode, WaitsOnANonBlockingListener)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "Unix");
        const listener l = tcp ? tcp_listener() : unix_listener();
        ASSERT_EQ(fcntl(l.socket.fd(), F_SETFL, fcntl(l.socket.fd(), F_GETFL) | O_NONBLOCK), 0);
        const responder greet(l);
        usleep(50000);  // greet's first accept finds no connection
        siginfo_t ended {};
        ASSERT_EQ(
            waitid(P_PID, static_cast<id_t>(greet.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
        ASSERT_EQ(ended.si_pid, 0) << "greet ended with no connection waiting";
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    }
}

// ---- Confinement -------------------------------------------------------------

using test::children_of;
using test::descriptor_limit;
using test::expect_confined;
using test::open_descriptors;
using test::seccomp_mode;
using test::status_field;

// What /proc shows a process's descriptor 0 leading to, "" when it has none.
std::string descriptor_zero(pid_t pid)
{
    const std::map<int, std::string> fds = open_descriptors(pid);
    const auto zero = fds.find(0);
    return zero == fds.end() ? "" : zero->second;
}

// What /proc shows the test's own end of a listener as: "socket:[INODE]".
std::string socket_name(const descriptor& s)
{
    return open_descriptors(getpid()).at(s.fd());
}

// The starter's children by what they do: the accepting process holds the
// listener at 0, a connection process that serves holds its connection
// there, an idle one has nothing there.
struct processes {
    std::vector<pid_t> accepting;
    std::vector<pid_t> serving;
    std::vector<pid_t> idle;
};

processes processes_of(pid_t starter, const std::string& listening)
{
    processes p;
    for (const pid_t child : children_of(starter)) {
        const std::string zero = descriptor_zero(child);
        // Anything but a socket there is none of greet's (an instrumented
        // build's runtime opens files as a process ends).
        if (zero == listening)
            p.accepting.push_back(child);
        else if (zero.rfind("socket:", 0) == 0)
            p.serving.push_back(child);
        else
            p.idle.push_back(child);
    }
    return p;
}

// Waits until the starter has this many connection processes serving:
// up to a minute, for a machine busy enough (or an emulator slow enough)
// that a process takes seconds to see its peer go.
std::vector<pid_t> wait_for_serving(pid_t starter, const std::string& listening, std::size_t count)
{
    for (int tries = 0; tries < 60000; ++tries) {
        std::vector<pid_t> serving = processes_of(starter, listening).serving;
        if (serving.size() == count)
            return serving;
        usleep(1000);
    }
    ADD_FAILURE() << "never " << count << " connection processes serving (there are "
                  << processes_of(starter, listening).serving.size() << ")";
    return {};
}

// Waits until the accepting process is there, and returns it.
pid_t wait_for_accepting(pid_t starter, const std::string& listening)
{
    for (int tries = 0; tries < 60000; ++tries) {
        const std::vector<pid_t> accepting = processes_of(starter, listening).accepting;
        if (accepting.size() == 1)
            return accepting[0];
        usleep(1000);
    }
    ADD_FAILURE() << "no accepting process";
    return 0;
}

// Waits until the starter has connection processes ready, and returns them.
std::vector<pid_t> wait_for_idle(pid_t starter, const std::string& listening)
{
    for (int tries = 0; tries < 60000; ++tries) {
        std::vector<pid_t> idle = processes_of(starter, listening).idle;
        if (!idle.empty())
            return idle;
        usleep(1000);
    }
    ADD_FAILURE() << "no connection process ready";
    return {};
}

// Whether a process has ended (gone, or a zombie).
bool ended(pid_t pid)
{
    const std::string state = status_field(pid, "State");
    return state.empty() || state[0] == 'Z';
}

// Waits up to a minute for a process to end.
bool ends(pid_t pid)
{
    for (int tries = 0; tries < 60000; ++tries) {
        if (ended(pid))
            return true;
        usleep(1000);
    }
    return false;
}

// Waits up to 20 seconds in all for every one of these processes to end
// (each has been told to already), and returns those still running then:
// a test with several that do not end names them all within ctest's
// time-out.
std::vector<pid_t> outliving(const std::vector<pid_t>& pids)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> running = pids;
    for (;;) {
        running.erase(std::remove_if(running.begin(), running.end(), ended), running.end());
        if (running.empty() || std::chrono::steady_clock::now() > deadline)
            return running;
        usleep(1000);
    }
}

// Connections that send nothing hold a process each, and nothing stops a
// peer from opening them faster than they end: no more than the
// FCGI_MAX_CONNS that GET_VALUES_RESULT gives are served at once, the rest
// wait in the listener's queue and are served as earlier ones end.
TEST(FastcgiConfinement, HoldsNoMoreProcessesThanItsMaxConns)
{
    const listener l = unix_listener();
    const responder greet(l);
    std::size_t most = 0;
    {
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::record(fcgi::get_values, 0, fcgi::pair("FCGI_MAX_CONNS", "")));
        shutdown(s.fd(), SHUT_WR);
        const std::vector<fcgi::decoded> records = records_of(receive(s));
        ASSERT_EQ(records.size(), 1U);
        const params_list values = fcgi::pairs_of(records[0].content);
        ASSERT_EQ(values.size(), 1U);
        most = std::stoul(values[0].second);
    }
    const std::size_t count = most + 100;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, count + 64));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < count + 64)
        GTEST_SKIP() << "this test process may not open " << count << " connections";

    std::vector<descriptor> connections;
    connections.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        connections.push_back(connect_to(l));
        send_bytes(connections.back(), fcgi::begin(1));
    }
    // The accepting process, and a process for each connection served.
    const std::string listening = socket_name(l.socket);
    wait_for_serving(greet.pid(), listening, most);
    usleep(100000);  // room for any more to start
    EXPECT_EQ(children_of(greet.pid()).size(), most + 1);

    // The first BEGIN_REQUEST has gone already.
    const std::size_t begin_size = fcgi::begin(1).size();
    for (std::size_t i = 0; i < count; ++i)
        send_bytes(connections[i],
            fcgi::encode(post("name=Visitor+" + std::to_string(i))).substr(begin_size));
    for (std::size_t i = 0; i < count; ++i) {
        const fcgi::answer a = fcgi::answer_for(records_of(receive(connections[i])), 1);
        ASSERT_EQ(a.out, test::page("Visitor " + std::to_string(i)));
        ASSERT_EQ(a.ends, 1);
    }
}

// The most a TCP socket's send buffer grows to on this machine (the last
// of net.ipv4.tcp_wmem's three figures), or 0 when it cannot be read.
std::size_t tcp_send_buffer_limit()
{
    std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t usual = 0;
    std::size_t most = 0;
    sizes >> least >> usual >> most;
    return most;
}

// Peers that misbehave in the middle of a connection each hold their own
// process and nothing else: one that stops reading a long answer (its
// process waits in a write), one that never finishes its request, one
// that resets the connection in the middle of the answer. A request
// beside them is served, and each process lets its connection go when
// the connection ends.
TEST(FastcgiConfinement, APeerThatStopsHoldsOnlyItsOwnProcess)
{
    // A page more than the sockets take unread: a TCP sender's buffer grows
    // up to the machine's tcp_wmem limit (4 MiB on Debian) while the
    // receiver's, fixed small here, does not grow unread; a Unix socket
    // takes far less.
    const std::size_t quotes = std::max<std::size_t>(300000, tcp_send_buffer_limit() / 3);
    const std::string request = fcgi::encode(post("name=" + std::string(quotes, '"')));
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "Unix");
        const listener l = tcp ? tcp_listener() : unix_listener();
        const std::string listening = socket_name(l.socket);
        const responder greet(l);
        {
            const descriptor unread = connect_to(l, "127.0.0.1", 16384);
            for (std::string_view rest = request; !rest.empty();) {
                const ssize_t n = send(unread.fd(), rest.data(), rest.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;  // the responder has stopped reading: its writes wait
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            const descriptor unfinished = connect_to(l);
            send_bytes(
                unfinished, fcgi::begin(1) + fcgi::record(fcgi::params, 1, fcgi::pair("A", "b")));
            {
                // Closed with unread bytes and no lingering: a reset, over TCP.
                const descriptor reset = connect_to(l);
                send_bytes(reset, request.substr(0, 20000));
                std::array<char, 512> some {};
                ASSERT_GT(read(reset.fd(), some.data(), some.size()), 0);
                const linger abrupt = {1, 0};
                setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
            }
            // The two connections left.
            const std::vector<pid_t> held = wait_for_serving(greet.pid(), listening, 2);

            const descriptor beside = connect_to(l);
            send_bytes(beside, fcgi::encode(post("name=Beside")));
            expect_answer(records_of(receive(beside)), 1, test::page("Beside"));
            EXPECT_EQ(wait_for_serving(greet.pid(), listening, 2), held);
        }
        EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U)
            << "a process held on to its connection";
    }
}

// Why the confinement cannot be seen here, or null when it can.
const char* why_not_confined()
{
    if (!expect_confined())
        return "built without confinement";
    if (seccomp_mode(0) != 0)
        return "the tests run under seccomp already: strict mode cannot be entered";
    return nullptr;
}

// Three kinds of process, each holding what its job needs: the starter
// holds the listener, the socket pair's two ends, the pool's pipe and what
// says a child has ended, without a filter (it forks); the accepting
// process holds the listener and the pair's passing end under a filter;
// a connection process holds the pair's taking end, the pipe's writing
// end and, while it serves, its connection alone, under a filter of its
// own, with a limit that leaves no room for a second connection. All are
// under no_new_privs.
TEST(FastcgiConfinement, EachProcessHoldsOnlyWhatItNeeds)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l);
    if (!test::children_shown())
        GTEST_SKIP() << "this kernel does not list a process's children";
    const descriptor s = connect_to(l);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    send_bytes(s, request.substr(0, request.size() - 20));
    const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
    ASSERT_EQ(serving.size(), 1U);
    const pid_t connection = serving[0];
    const pid_t accepting = wait_for_accepting(greet.pid(), listening);
    const std::vector<pid_t> idle = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(idle.empty()) << "no process ready for the next connection";

    const pid_t starter = greet.pid();
    EXPECT_EQ(seccomp_mode(starter), 0) << "the starter";
    for (const pid_t pid : {accepting, connection, idle[0]}) {
        EXPECT_EQ(seccomp_mode(pid), 2) << pid;
        EXPECT_EQ(status_field(pid, "Seccomp_filters"), "1") << pid;
    }
    for (const pid_t pid : {starter, accepting, connection, idle[0]})
        EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1") << pid;
    // Room for the accepting process's limit, which it sets itself.
    EXPECT_EQ(descriptor_limit(starter), "6 64");
    // Room for connections passed and not yet taken.
    EXPECT_EQ(descriptor_limit(accepting), "64 64");
    EXPECT_EQ(descriptor_limit(connection), "3 3");

    // What each descriptor is, by kind: "socket", "pipe", "anon_inode",
    // or "listener" for the listener itself.
    const auto kinds = [&](pid_t pid) {
        std::map<int, std::string> kind;
        for (const auto& [fd, target] : open_descriptors(pid))
            kind[fd] = target == listening ? "listener" : target.substr(0, target.find(':'));
        return kind;
    };
    using kind_map = std::map<int, std::string>;
    EXPECT_EQ(kinds(starter),
        (kind_map {{0, "listener"}, {1, "socket"}, {2, "pipe"}, {3, "socket"}, {4, "pipe"},
            {5, "anon_inode"}}));
    EXPECT_EQ(kinds(accepting), (kind_map {{0, "listener"}, {1, "socket"}}));
    EXPECT_EQ(kinds(connection), (kind_map {{0, "socket"}, {1, "socket"}, {2, "pipe"}}));
    EXPECT_EQ(kinds(idle[0]), (kind_map {{1, "socket"}, {2, "pipe"}}));
    // The pair's ends: the starter's 1 and 3, the connection process's 1
    // the taking end, the accepting process's 1 the passing end.
    const std::map<int, std::string> starting = open_descriptors(starter);
    EXPECT_EQ(open_descriptors(connection).at(1), starting.at(1));
    EXPECT_EQ(open_descriptors(idle[0]).at(1), starting.at(1));
    EXPECT_EQ(open_descriptors(accepting).at(1), starting.at(3));

    send_bytes(s, request.substr(request.size() - 20));
    expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
}

// Nothing of greet's outlives the process the server started: the
// accepting process, which holds the listener, and the connection
// processes end with it, however it ends.
TEST(FastcgiConfinement, EveryProcessEndsWithTheStarter)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    std::vector<pid_t> children;
    {
        const responder greet(l);
        wait_for_accepting(greet.pid(), listening);
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::begin(1));
        wait_for_serving(greet.pid(), listening, 1);
        // And an idle one beside it: the starter may still be forking
        // them (slowly, under an emulator) when the first takes the
        // connection.
        wait_for_idle(greet.pid(), listening);
        children = children_of(greet.pid());
        kill(greet.pid(), SIGKILL);
    }
    ASSERT_GE(children.size(), 3U);
    for (const pid_t child : outliving(children))
        ADD_FAILURE() << child << " outlived the starter";
}

// A killed accepting process is replaced by the starter: the listener
// goes on being served.
TEST(FastcgiConfinement, AKilledAcceptingProcessIsReplaced)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l);
    for (int round = 0; round < 2; ++round) {
        const pid_t accepting = wait_for_accepting(greet.pid(), listening);
        ASSERT_GT(accepting, 0);
        kill(accepting, SIGKILL);
        ASSERT_TRUE(ends(accepting));
        const descriptor s = connect_to(l);
        send_bytes(s, fcgi::encode(post("name=Ann+Smith")));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
        EXPECT_NE(wait_for_accepting(greet.pid(), listening), accepting);
    }
}

// A forbidden system call in one connection's process ends that process
// (the connection closes unanswered); the connection open beside it and
// the next one are served.
TEST(FastcgiConfinement, AForbiddenCallEndsOneConnectionAlone)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const responder forbidding(l, {}, GREET_FORBIDDEN_PATH);
    const descriptor beside = connect_to(l);
    send_bytes(beside, fcgi::begin(1, fcgi::responder, fcgi::keep_conn));
    const descriptor bad = connect_to(l);
    send_bytes(bad, fcgi::encode(post("forbidden")));
    EXPECT_EQ(receive(bad), "");

    const std::string ok = test::crlf("ok\n");
    send_bytes(beside,
        fcgi::stream(fcgi::params, 1, fcgi::pair("CONTENT_LENGTH", "2"))
            + fcgi::stream(fcgi::stdin_stream, 1, "ok"));
    expect_answer(records_of(receive(beside, 1)), 1, ok);
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("fine")));
    expect_answer(records_of(receive(next)), 1, ok);
}

// A connection process that asks for another connection while it holds
// one gets none: its limit leaves no room, so the kernel drops the
// descriptor (MSG_CTRUNC) and that connection closes unanswered. The
// forbidden page asks, on a body of "second", and answers with what came.
TEST(FastcgiConfinement, NoProcessHoldsTwoConnections)
{
    if (const char* why = why_not_confined(); why != nullptr)
        GTEST_SKIP() << why;
    const listener l = unix_listener();
    const responder forbidding(l, {}, GREET_FORBIDDEN_PATH);
    const descriptor holder = connect_to(l);
    send_bytes(holder, fcgi::encode(post("second")));
    // Connections one at a time, each to the process that has waited
    // longest, until one reaches the holder's.
    int unanswered = 0;
    int answered = 0;
    std::string held;
    for (int i = 0; i < 100 && held.empty(); ++i) {
        const descriptor other = connect_to(l);
        // The dropped one may be closed before the request is sent.
        const std::string request = fcgi::encode(post("fine"));
        (void)!send(other.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        // The dropped one is closed with the request unread: a reset.
        const std::string got = receive(other, 0, ending::reset_allowed);
        if (got.empty()) {
            ++unanswered;
        } else {
            expect_answer(records_of(got), 1, test::crlf("ok\n"));
            ++answered;
        }
        pollfd p = {holder.fd(), POLLIN, 0};
        if (unanswered > 0 && poll(&p, 1, 1000) == 1)
            held = receive(holder);
    }
    EXPECT_EQ(unanswered, 1) << answered << " answered";
    expect_answer(records_of(held), 1, test::crlf("dropped\n"));
}

// ---- The pool: retirement and time-outs, on greet_brief's short bounds ----

// A process serves 3 connections and ends; its successor is there before
// the next connection needs it, and every connection is answered.
TEST(FastcgiPool, ARetiredProcessHasASuccessor)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    std::map<pid_t, int> served;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() - 20));
        const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
        ASSERT_EQ(serving.size(), 1U);
        ++served[serving[0]];
        send_bytes(s, request.substr(request.size() - 20));
        expect_answer(records_of(receive(s)), 1, test::page("Ann Smith"));
    }
    int retired = 0;
    for (const auto& [pid, count] : served) {
        EXPECT_LE(count, 3) << pid;
        if (count == 3) {
            EXPECT_TRUE(ends(pid)) << pid << " served 3 and lived on";
            ++retired;
        }
    }
    EXPECT_GE(served.size(), 10U);
    EXPECT_GT(retired, 0);
    EXPECT_FALSE(wait_for_idle(greet.pid(), listening).empty()) << "no successor waits";
}

// A process that has lived 3 seconds ends: an idle one at once, one that
// serves a kept connection after the request in progress. Successors
// take their place.
TEST(FastcgiPool, AProcessRetiresByAge)
{
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    const std::vector<pid_t> first = wait_for_idle(greet.pid(), listening);
    ASSERT_FALSE(first.empty());
    // Requests every 300 ms, within the second's time-out, until greet
    // closes the connection after an answer.
    const descriptor kept = connect_to(l);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        send_bytes(kept, fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)));
        expect_answer(records_of(receive(kept, 1)), 1, test::page("Ann Smith"));
        pollfd p = {kept.fd(), POLLIN, 0};
        closed = poll(&p, 1, 300) == 1 && receive(kept).empty();
    }
    EXPECT_TRUE(closed) << "the kept connection outlived its process's age";
    for (const pid_t pid : first)
        EXPECT_TRUE(ends(pid)) << pid << " outlived its age";
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// Each peer that keeps its process waiting loses its connection after the
// time-out (a second here), and its process is free for others:
// one that sends nothing, one that stops in the middle of its request,
// one that stops reading a long answer, and a kept connection left idle
// after its request.
TEST(FastcgiPool, IdleAndStuckPeersAreReleased)
{
    const std::string long_answer = fcgi::encode(post("name=" + std::string(300000, '"')));
    struct stuck_case {
        const char* what;
        std::string sent;
        bool reads;     // the peer reads what comes
        bool answered;  // and gets the page before the end
    };
    const std::vector<stuck_case> cases = {
        {"nothing sent", "", true, false},
        {"a request cut short",
            fcgi::begin(1) + fcgi::record(fcgi::params, 1, fcgi::pair("A", "b")), true, false},
        {"a long answer not read", long_answer, false, false},
        {"a kept connection idle", fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn)), true,
            true},
    };
    const listener l = unix_listener();
    const std::string listening = socket_name(l.socket);
    const responder greet(l, {}, GREET_BRIEF_PATH);
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.what);
        const descriptor s = connect_to(l);
        for (std::string_view rest = c.sent; !rest.empty();) {
            const ssize_t n = send(s.fd(), rest.data(), rest.size(), MSG_DONTWAIT);
            if (n <= 0)
                break;  // the responder has stopped reading: its writes wait
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        const std::vector<pid_t> serving = wait_for_serving(greet.pid(), listening, 1);
        ASSERT_EQ(serving.size(), 1U);
        // Let go of within the time-out and a margin for a busy machine.
        EXPECT_EQ(wait_for_serving(greet.pid(), listening, 0).size(), 0U);
        // Closed: the peer reads to its end.
        if (c.reads) {
            const std::string got = receive(s);
            if (c.answered)
                expect_answer(records_of(got), 1, test::page("Ann Smith"));
            else
                EXPECT_EQ(got, "");
        }
    }
    const descriptor next = connect_to(l);
    send_bytes(next, fcgi::encode(post("name=Next")));
    expect_answer(records_of(receive(next)), 1, test::page("Next"));
}

// ---- Stopping: SIGTERM loses no connection ----------------------------

// Who gets SIGTERM: the starter alone (an init script, a supervisor) or
// every process of greet's at once (a service manager's stop).
enum class stop_by { starter, all };

constexpr std::array<stop_by, 2> stop_ways = {stop_by::starter, stop_by::all};

const char* stop_name(stop_by who)
{
    return who == stop_by::starter ? "SIGTERM to the starter" : "SIGTERM to every process";
}

// Sends SIGTERM as who says and returns greet's processes as they were.
std::vector<pid_t> stop(pid_t starter, stop_by who)
{
    // A connection greet dropped must fail the test, not end it.
    (void)std::signal(SIGPIPE, SIG_IGN);
    std::vector<pid_t> all = children_of(starter);
    all.push_back(starter);
    for (const pid_t pid : all) {
        if (who == stop_by::all || pid == starter)
            kill(pid, SIGTERM);
    }
    return all;
}

// The starter ends by itself with status 0, and every process of greet's
// has gone with it.
void expect_stopped(responder& greet, const std::vector<pid_t>& all)
{
    const int status = greet.wait();
    EXPECT_TRUE(test::exited_cleanly(status)) << "status " << status;
    for (const pid_t pid : outliving(all))
        ADD_FAILURE() << pid << " outlived the stop";
}

// Connections waiting to be accepted on a TCP listener (the kernel gives
// a listening socket's accept queue as tcpi_unacked).
unsigned accept_queue(const listener& l)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (getsockopt(l.socket.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_unacked;
}

// A request in the middle of coming in is answered in full once the rest
// comes, however long after the stop; its kept connection then closes,
// once its STDIN has ended, rather than wait for the next request. greet's own build is used: its
// time-outs are far longer than the test waits, so a close is the stop's.
TEST(FastcgiStop, ARequestHalfSentIsAnsweredInFull)
{
    const std::size_t header_size = 8;
    const std::string request = fcgi::encode(post("name=Ann+Smith", 1, fcgi::keep_conn));
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        responder greet(l);
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() / 2));
        wait_for_serving(greet.pid(), listening, 1);
        const std::vector<pid_t> all = stop(greet.pid(), who);
        // Time for every process to see the signal before the rest comes.
        usleep(300000);
        // Apache sends STDIN's end after the answer has come: greet reads
        // it before it closes, or that last write would fail.
        const std::size_t half = request.size() / 2;
        send_bytes(s, request.substr(half, request.size() - header_size - half));
        const std::string got = receive(s, 1);
        expect_answer(records_of(got), 1, test::page("Ann Smith"));
        send_bytes(s, request.substr(request.size() - header_size));
        EXPECT_EQ(receive(s), "") << "anything but the close";
        expect_stopped(greet, all);
    }
}

// A kept connection idle between requests is closed at once, in order
// (no request of the peer's is left unread: a reset would say so), and
// the requests answered on it before are all there; also where each
// request's empty STDIN record comes after its answer, as Apache sends it.
TEST(FastcgiStop, AnIdleKeptConnectionIsClosed)
{
    const std::size_t header_size = 8;
    for (const bool stdin_end_after : {false, true}) {
        for (const stop_by who : stop_ways) {
            SCOPED_TRACE(std::string(stop_name(who))
                + (stdin_end_after ? ", STDIN's end after the answer" : ""));
            const listener l = unix_listener();
            const std::string listening = socket_name(l.socket);
            responder greet(l);
            const descriptor s = connect_to(l);
            for (unsigned id = 1; id <= 3; ++id) {
                const std::string request
                    = fcgi::encode(post("name=Ann+Smith", id, fcgi::keep_conn));
                const std::size_t first
                    = stdin_end_after ? request.size() - header_size : request.size();
                send_bytes(s, request.substr(0, first));
                expect_answer(records_of(receive(s, 1)), id, test::page("Ann Smith"));
                send_bytes(s, request.substr(first));
            }
            wait_for_serving(greet.pid(), listening, 1);
            const std::vector<pid_t> all = stop(greet.pid(), who);
            EXPECT_EQ(receive(s), "") << "anything but the close";
            expect_stopped(greet, all);
        }
    }
}

// With every connection process busy, connections the accepting process
// has passed on wait in the pair: after the stop they are served as the
// busy ones end. Connections that come during the stop either get there
// too or stay in the listener's queue, where the next greet on the same
// listener answers them. None is lost.
TEST(FastcgiStop, ConnectionsPassedOnAreServed)
{
    const std::size_t busy = fastcgi_connection_bound;
    const std::size_t passed = 20;
    const std::size_t during = 20;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t need = busy + passed + during + 64;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, need));
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need)
        GTEST_SKIP() << "this test process may not open " << need << " connections";
    const std::size_t begin_size = fcgi::begin(1).size();
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = tcp_listener();
        const std::string listening = socket_name(l.socket);
        std::vector<descriptor> held;
        std::vector<descriptor> waiting;
        std::vector<pid_t> all;
        {
            responder greet(l);
            held.reserve(busy);
            for (std::size_t i = 0; i < busy; ++i) {
                held.push_back(connect_to(l));
                send_bytes(held.back(), fcgi::begin(1));
            }
            wait_for_serving(greet.pid(), listening, busy);
            for (std::size_t i = 0; i < passed; ++i) {
                waiting.push_back(connect_to(l));
                send_bytes(waiting.back(), fcgi::encode(post("name=Waiting+" + std::to_string(i))));
            }
            // All accepted, and so in the pair: no process is free.
            for (int tries = 0; tries < 60000 && accept_queue(l) > 0; ++tries)
                usleep(1000);
            ASSERT_EQ(accept_queue(l), 0U);
            all = stop(greet.pid(), who);
            for (std::size_t i = 0; i < during; ++i) {
                waiting.push_back(connect_to(l));
                send_bytes(waiting.back(),
                    fcgi::encode(post("name=Waiting+" + std::to_string(passed + i))));
            }
            for (std::size_t i = 0; i < busy; ++i)
                send_bytes(held[i],
                    fcgi::encode(post("name=Held+" + std::to_string(i))).substr(begin_size));
            for (std::size_t i = 0; i < busy; ++i) {
                const fcgi::answer a = fcgi::answer_for(records_of(receive(held[i])), 1);
                ASSERT_EQ(a.out, test::page("Held " + std::to_string(i)));
                ASSERT_EQ(a.ends, 1);
            }
            expect_stopped(greet, all);
        }
        // Those in the pair were answered before greet ended.
        for (std::size_t i = 0; i < passed; ++i) {
            pollfd p = {waiting[i].fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 1) << "connection " << i << " was passed on, not answered";
        }
        const responder next(l);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const fcgi::answer a = fcgi::answer_for(records_of(receive(waiting[i])), 1);
            EXPECT_EQ(a.out, test::page("Waiting " + std::to_string(i)));
            EXPECT_EQ(a.ends, 1);
        }
    }
}

// A peer that stops in the middle of its request does not keep greet from
// ending: its connection's time-out (a second here) closes it unanswered,
// and greet ends cleanly, with every process of its own.
TEST(FastcgiStop, AStuckPeerDoesNotHoldItUp)
{
    const std::string request = fcgi::encode(post("name=Ann+Smith"));
    for (const stop_by who : stop_ways) {
        SCOPED_TRACE(stop_name(who));
        const listener l = unix_listener();
        const std::string listening = socket_name(l.socket);
        responder greet(l, {}, GREET_BRIEF_PATH);
        const descriptor s = connect_to(l);
        send_bytes(s, request.substr(0, request.size() / 2));
        wait_for_serving(greet.pid(), listening, 1);
        const std::vector<pid_t> all = stop(greet.pid(), who);
        EXPECT_EQ(receive(s), "");
        expect_stopped(greet, all);
    }
}

}  // namespace
