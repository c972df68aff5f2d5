// The FastCGI tests' fixture: see fastcgi_fixture.h.
#include "fastcgi_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, piece);
        ASSERT_TRUE(test::write_all(s.fd(), part));
        bytes.remove_prefix(part.size());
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

}  // namespace test
