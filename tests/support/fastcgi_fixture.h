// What the FastCGI route's tests share: listeners and connections over
// real Unix and TCP sockets, greet serving a listener (and stopped within
// a bound), the records a test expects, and what /proc shows of greet's
// processes, by what each does.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "expected_page.h"
#include "fastcgi_client.h"
#include "launch.h"

namespace test {

using params_list = std::vector<std::pair<std::string, std::string>>;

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

// SOCK_SEQPACKET keeps each write of greet's a message of its own.
listener unix_listener(int type = SOCK_STREAM);

// On a loopback address of these tests' own: the server tests pick free
// ports on 127.0.0.1, and one of their clients could otherwise reach a
// responder here that took the port in between, and hold a process of it.
listener tcp_listener();

// A connection to a listener; for TCP, from the given loopback address,
// with the receive buffer fixed at receive_buffer bytes when it is not 0.
descriptor connect_to(const listener& l, const char* from = "127.0.0.1", int receive_buffer = 0);

// Writes bytes in writes of at most piece bytes each.
void send_bytes(const descriptor& s, std::string_view bytes, std::size_t piece = 1U << 20U);

// How a connection may end: a reset is a failure unless the responder
// was meant to drop what it had not read (a refused peer, a malformed
// record).
enum class ending { orderly, reset_allowed };

// Reads until the connection's end, or until `ends` END_REQUEST records
// (when ends > 0) have come. A responder silent for 20 seconds fails.
std::string receive(const descriptor& s, int ends = 0, ending how = ending::orderly);

// Whole records only: nothing is sent that is not a well-formed record.
std::vector<fcgi::decoded> records_of(const std::string& bytes);

// greet serving a listener, its standard output on a pipe that must stay
// empty, its standard error on one that must hold nothing but the
// starter's lines: that it started, is stopping and stopped, and what the
// test allows besides (allow_log).
class responder {
public:
    explicit responder(const listener& l, const std::vector<std::string>& env = {},
        const char* program = nullptr, test::child_limits limits = {});
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;
    responder(responder&&) = delete;
    responder& operator=(responder&&) = delete;

    // Stops greet (which never ends by itself) and checks descriptors 1
    // and 2. Its processes end with it; the connections the caller held
    // are closed by now.
    ~responder();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits for the starter to end (a test has stopped it) and returns its
    // wait status, -1 when it did not end within the bound.
    int wait(int ms = stop_ms);

    // Lets lines that begin with "greet: " and then prefix come.
    void allow_log(std::string prefix) { allowed_.push_back(std::move(prefix)); }

    // What greet has written to standard error so far; waits up to ms for
    // a line holding part to come, and returns whether it came.
    std::string log();
    bool wait_for_log(std::string_view part, int ms = 20000);

    // How long a stop may take before it fails the test: far longer than
    // one takes, far shorter than ctest's bound.
    static constexpr int stop_ms = 30000;

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    descriptor out_;
    descriptor err_;
    std::string log_;
    std::vector<std::string> allowed_;
};

// What the same program writes as a CGI program for these variables and
// body: the page each FastCGI request must get as STDOUT content. Entries
// naming the length after the first are left out: the CGI route takes the
// first anyway, and a runner such as qemu-user keeps only one per name,
// the last.
std::string cgi_page(const params_list& params, const std::string& body);

// Expects a complete, successful answer with exactly this STDOUT content.
void expect_answer(const std::vector<fcgi::decoded>& records, unsigned id, const std::string& page);

fcgi::request post(std::string body, unsigned id = 1, unsigned char flags = 0);

// Why greet runs under a runner here (an emulator such as qemu-user, which
// makes its calls for it and holds its memory among its own), or null.
const char* under_runner();

// Settings short enough for a test to see them act (GREET_* in greet's
// environment): a second for a new connection's first request's params,
// two for a request, a second's wait for a connection with nothing to
// read, a process retired after 3 connections or 3 seconds.
inline constexpr int brief_first_record_seconds = 1;
inline constexpr int brief_request_seconds = 2;
inline constexpr int brief_idle_seconds = 1;
inline constexpr int brief_retire_connections = 3;
inline constexpr int brief_retire_seconds = 3;
std::vector<std::string> brief_settings(const std::vector<std::string>& more = {});

// How long a kept connection waits in a process between two requests
// before it goes back to the accepting process.
inline constexpr int wait_in_process_ms = 1000;

// What /proc shows a process's descriptor 0 leading to, "" when it has none.
std::string descriptor_zero(pid_t pid);

// What /proc shows the test's own end of a listener as: "socket:[INODE]".
std::string socket_name(const descriptor& s);

// The starter's children by what they do: the accepting process holds the
// listener at 0, a connection process that serves holds its connection
// there, an idle one has nothing there.
struct processes {
    std::vector<pid_t> accepting;
    std::vector<pid_t> serving;
    std::vector<pid_t> idle;
};

processes processes_of(pid_t starter, const std::string& listening);

// Waits until the starter has this many connection processes serving:
// up to a minute, for a machine busy enough (or an emulator slow enough)
// that a process takes seconds to see its peer go.
std::vector<pid_t> wait_for_serving(pid_t starter, const std::string& listening, std::size_t count);

// Waits until the accepting process is there, and returns it.
pid_t wait_for_accepting(pid_t starter, const std::string& listening);

// Waits up to a minute until count connections wait with the accepting
// process.
bool wait_for_waiting(pid_t starter, const std::string& listening, std::size_t count);

// Waits until the starter has connection processes ready, and returns them.
std::vector<pid_t> wait_for_idle(pid_t starter, const std::string& listening);

// Whether a process has ended (gone, or a zombie).
bool ended(pid_t pid);

// Waits up to a minute for a process to end.
bool ends(pid_t pid);

// Waits up to 20 seconds in all for every one of these processes to end
// (each has been told to already), and returns those still running then:
// a test with several that do not end names them all within ctest's
// time-out.
std::vector<pid_t> outliving(const std::vector<pid_t>& pids);

}  // namespace test
