// The FastCGI tests' fixture: see fastcgi_fixture.h.
#include "fastcgi_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <strings.h>
#include <sys/un.h>

#include "proc.h"

namespace test {

namespace {

std::string temporary_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern
        = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/greet-fastcgi-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

}  // namespace

listener unix_listener(int type)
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

descriptor connect_to(const listener& l, const char* from, int receive_buffer)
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

void send_bytes(const descriptor& s, std::string_view bytes, std::size_t piece)
{
    // A connection greet has closed fails here, rather than ending the
    // test by SIGPIPE.
    while (!bytes.empty()) {
        const ssize_t n = send(s.fd(), bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "the connection is closed: " << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string receive(const descriptor& s, int ends, ending how)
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

std::vector<fcgi::decoded> records_of(const std::string& bytes)
{
    std::string rest;
    std::vector<fcgi::decoded> records = fcgi::decode(bytes, &rest);
    EXPECT_EQ(rest, "") << "a record cut short";
    for (const fcgi::decoded& r : records)
        EXPECT_EQ(r.version, 1U);
    return records;
}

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

fcgi::request post(std::string body, unsigned id, unsigned char flags)
{
    fcgi::request r;
    r.id = id;
    r.flags = flags;
    r.params = fcgi::post_params(std::to_string(body.size()));
    r.body = std::move(body);
    return r;
}

std::string descriptor_zero(pid_t pid)
{
    const std::map<int, std::string> fds = open_descriptors(pid);
    const auto zero = fds.find(0);
    return zero == fds.end() ? "" : zero->second;
}

std::string socket_name(const descriptor& s)
{
    return open_descriptors(getpid()).at(s.fd());
}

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

namespace {

// The sockets the accepting process holds beside its own three (the
// listener, the hand-over, its poll set): the connections that wait with
// it. A build without confinement keeps what it inherited open as well.
// Until its poll set is at descriptor 2 it is still setting up, and the
// sockets it holds are the starter's: none is counted, and the figure is
// one no caller waits for.
std::size_t waiting_with(pid_t accepting)
{
    const std::map<int, std::string> open = open_descriptors(accepting);
    const auto set = open.find(2);
    if (set == open.end() || set->second != "anon_inode:[eventpoll]")
        return std::numeric_limits<std::size_t>::max();
    std::size_t waiting = 0;
    for (const auto& [fd, target] : open)
        if (fd > 2 && target.rfind("socket:", 0) == 0)
            ++waiting;
    return waiting;
}

}  // namespace

bool wait_for_waiting(pid_t starter, const std::string& listening, std::size_t count)
{
    const pid_t accepting = wait_for_accepting(starter, listening);
    for (int tries = 0; tries < 60000; ++tries) {
        if (waiting_with(accepting) == count)
            return true;
        usleep(1000);
    }
    ADD_FAILURE() << "never " << count << " connections waiting (there are "
                  << waiting_with(accepting) << ")";
    return false;
}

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

bool ended(pid_t pid)
{
    const std::string state = status_field(pid, "State");
    return state.empty() || state[0] == 'Z';
}

bool ends(pid_t pid)
{
    for (int tries = 0; tries < 60000; ++tries) {
        if (ended(pid))
            return true;
        usleep(1000);
    }
    return false;
}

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

const char* under_runner()
{
    const char* runner = std::getenv("GREET_RUNNER");
    return runner != nullptr && *runner != '\0' ? "greet runs under a runner (GREET_RUNNER)"
                                                : nullptr;
}

std::vector<std::string> brief_settings(const std::vector<std::string>& more)
{
    std::vector<std::string> env = {
        "GREET_FIRST_RECORD_SECONDS=" + std::to_string(brief_first_record_seconds),
        "GREET_REQUEST_SECONDS=" + std::to_string(brief_request_seconds),
        "GREET_IDLE_SECONDS=" + std::to_string(brief_idle_seconds),
        "GREET_RETIRE_CONNECTIONS=" + std::to_string(brief_retire_connections),
        "GREET_RETIRE_SECONDS=" + std::to_string(brief_retire_seconds),
    };
    // A setting in more takes the brief one's place.
    for (const std::string& setting : more) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(setting);
    }
    return env;
}

responder::responder(const listener& l, const std::vector<std::string>& env, const char* program,
    test::child_limits limits)
{
    const test::pipe_fds out = test::make_pipe();
    const test::pipe_fds err = test::make_pipe();
    const test::child_io io = {l.socket.fd(), out.write, err.write};
    pid_ = program != nullptr ? test::spawn_program(program, env, io)
                              : test::spawn_greet(env, io, limits);
    close(out.write);
    close(err.write);
    out_ = descriptor(out.read);
    err_ = descriptor(err.read);
    fcntl(err_.fd(), F_SETFL, fcntl(err_.fd(), F_GETFL) | O_NONBLOCK);
    allowed_ = {"started: ", "stopping", "stopped"};
}

responder::~responder()
{
    if (!ended_) {
        kill(pid_, SIGTERM);
        test::wait_status_within(pid_, stop_ms, "greet, sent SIGTERM");
    }
    EXPECT_EQ(test::read_all(out_.fd()), "") << "written to standard output";
    std::string all = log();
    fcntl(err_.fd(), F_SETFL, fcntl(err_.fd(), F_GETFL) & ~O_NONBLOCK);
    all += test::read_all(err_.fd());
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        const std::string line
            = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? all.size() : end + 1;
        bool known = false;
        for (const std::string& prefix : allowed_)
            known = known || line.rfind("greet: " + prefix, 0) == 0;
        EXPECT_TRUE(known) << "written to standard error: " << line;
    }
}

int responder::wait(int ms)
{
    ended_ = true;
    return test::wait_status_within(pid_, ms, "greet, stopped");
}

std::string responder::log()
{
    std::array<char, 4096> chunk {};
    for (;;) {
        const ssize_t n = read(err_.fd(), chunk.data(), chunk.size());
        if (n <= 0)
            break;
        log_.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return log_;
}

bool responder::wait_for_log(std::string_view part, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (log().find(part) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

}  // namespace test
