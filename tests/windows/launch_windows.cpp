// greet.exe driven the way a Windows web server drives it: CreateProcess
// with an environment block of our own and anonymous pipes or no handles
// at all as standard input and output. It covers what a Unix parent cannot
// hand over through Wine: environment bytes above 0x7F, a pipe whose writer
// has gone (ERROR_BROKEN_PIPE), a pipe without a reader (ERROR_NO_DATA) and
// standard handles that are absent rather than closed descriptors.
//
// Runs greet.exe from its own directory; prints each failing case on
// standard error and exits with 1 if there was one.
#include <windows.h>

#include <string>
#include <vector>

#include "expected_page.h"
#include "length_cases.h"

namespace {

int failures = 0;

void report(const std::string& text)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    const std::string line = text + "\n";
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void check(bool ok, const std::string& what)
{
    if (!ok) {
        ++failures;
        report("FAILED: " + what);
    }
}

std::string program_path()
{
    std::vector<char> path(MAX_PATH * 4);
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::string self(path.data(), n);
    return self.substr(0, self.find_last_of("\\/") + 1) + "greet.exe";
}

// An environment block: the entries, each ended by a NUL, and one more NUL.
std::string env_block(const std::vector<std::string>& entries)
{
    std::string block;
    for (const std::string& e : entries) {
        block += e;
        block += '\0';
    }
    if (entries.empty())
        block += '\0';
    block += '\0';
    return block;
}

struct pipe_handles {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

pipe_handles make_pipe()
{
    pipe_handles p;
    SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (CreatePipe(&p.read, &p.write, &inherit, 1 << 20) == FALSE)
        report("CreatePipe failed");
    return p;
}

void close_handle(HANDLE& h)
{
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = nullptr;
}

// Starts greet.exe with exactly these standard handles (null: none) and
// this environment block, waits for it and returns its exit code.
DWORD run(HANDLE in, HANDLE out, HANDLE err, const std::string& block)
{
    STARTUPINFOA start {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    std::string command = "greet.exe";
    PROCESS_INFORMATION process {};
    std::string env = block;
    if (CreateProcessA(program_path().c_str(), command.data(), nullptr, nullptr, TRUE,
            DETACHED_PROCESS, env.data(), nullptr, &start, &process)
        == FALSE) {
        report("CreateProcess failed: " + std::to_string(GetLastError()));
        return 255;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

std::string read_all(HANDLE h)
{
    std::string out;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(h, block, sizeof block, &got, nullptr) != FALSE && got > 0)
        out.append(block, got);
    return out;
}

struct result {
    DWORD code;
    std::string out;
    std::string err;
};

// greet with in as its standard input and pipes for output and error,
// which are read to their ends.
result run_collecting(HANDLE in, const std::string& block)
{
    pipe_handles out = make_pipe();
    pipe_handles err = make_pipe();
    const DWORD code = run(in, out.write, err.write, block);
    close_handle(out.write);
    close_handle(err.write);
    result r {code, read_all(out.read), read_all(err.read)};
    close_handle(out.read);
    close_handle(err.read);
    return r;
}

// The body on a pipe whose write end is closed before greet starts, so
// its last read meets a writer that has gone.
result run_with_body(const std::vector<std::string>& env, const std::string& body)
{
    pipe_handles in = make_pipe();
    DWORD written = 0;
    WriteFile(in.write, body.data(), static_cast<DWORD>(body.size()), &written, nullptr);
    close_handle(in.write);
    result r = run_collecting(in.read, env_block(env));
    close_handle(in.read);
    return r;
}

void expect_page(const result& r, const std::string& name, const std::string& what)
{
    check(r.code == 0, what + ": exit code " + std::to_string(r.code));
    check(r.err.empty(), what + ": wrote to standard error");
    check(r.out == test::page(name), what + ": page differs");
}

std::string describe(const std::vector<std::string>& env)
{
    std::string text;
    for (const std::string& e : env) {
        for (const char c : e) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte > 0x7E) {
                const char* digits = "0123456789ABCDEF";
                text += "\\x";
                text += digits[byte >> 4];
                text += digits[byte & 15];
            } else {
                text += c;
            }
        }
        text += ' ';
    }
    return text.empty() ? "(empty)" : text;
}

// Every row of the length tables, through an environment block that
// reaches the program byte for byte.
void lengths_from_an_environment_block()
{
    const std::string body = "name=abcdefghijklmnopqrst";
    const auto size = static_cast<int>(body.size());
    for (const auto* cases : {&test::length_lookup_cases(), &test::length_value_cases()}) {
        for (const test::length_case& c : *cases) {
            const int consumed = c.length < 0 ? 0 : (c.length < size ? c.length : size);
            const std::string name
                = consumed > 5 ? body.substr(5, static_cast<std::size_t>(consumed - 5)) : "";
            expect_page(run_with_body(c.env, body), name, "length " + describe(c.env));
        }
    }
    // Windows keeps per-drive directories as entries that start with '='.
    expect_page(run_with_body({"=C:=C:\\", "=D:=D:\\www", "CONTENT_LENGTH=14"}, "name=Ann+Smith"),
        "Ann Smith", "hidden drive entries first");
}

void body_through_a_pipe()
{
    expect_page(
        run_with_body({"CONTENT_LENGTH=14"}, "name=Ann+Smith"), "Ann Smith", "worked example");
    expect_page(run_with_body({"CONTENT_LENGTH=40"}, "name=Ann+Smith"), "Ann Smith",
        "writer gone before the length");
    expect_page(run_with_body({"CONTENT_LENGTH=13"},
                    "name=a\r\nb\x1A"
                    "cd"),
        "a\nb", "carriage return and 0x1A");
    const std::string name(2000, 'x');
    expect_page(run_with_body({"CONTENT_LENGTH=2005"}, "name=" + name), name, "long name");
}

// A message-mode pipe hands a message longer than the read in pieces: each
// read but the last fails with ERROR_MORE_DATA, its block filled all the
// same. None of those bytes may be lost.
void body_as_one_pipe_message()
{
    const std::string path = R"(\\.\pipe\greet-test-)" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    check(server != INVALID_HANDLE_VALUE, "CreateNamedPipe");
    SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE client = CreateFileA(
        path.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    check(client != INVALID_HANDLE_VALUE, "open the pipe's client end");
    DWORD mode = PIPE_READMODE_MESSAGE;
    check(SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != FALSE, "message read mode");
    const std::string long_name(1500, 'm');
    const std::string body = "name=" + long_name;
    DWORD written = 0;
    check(
        WriteFile(server, body.data(), static_cast<DWORD>(body.size()), &written, nullptr) != FALSE
            && written == body.size(),
        "write the message");
    expect_page(
        run_collecting(client, env_block({"CONTENT_LENGTH=1505"})), long_name, "one pipe message");
    close_handle(client);
    close_handle(server);
}

// Standard handles that greet cannot use: nothing reaches standard error
// and greet ends normally.
void unusable_handles()
{
    const std::string block = env_block({"CONTENT_LENGTH=3005"});
    const std::string body = "name=" + std::string(3000, 'x');

    // No standard input at all: no body, the page still complete.
    {
        pipe_handles out = make_pipe();
        const DWORD code = run(nullptr, out.write, nullptr, block);
        close_handle(out.write);
        check(code == 0, "no standard input: exit code");
        check(read_all(out.read) == test::page(""), "no standard input: page differs");
        close_handle(out.read);
    }
    // No standard output, or one whose reader has gone.
    for (const bool reader_gone : {false, true}) {
        const std::string what
            = reader_gone ? "output pipe without a reader" : "no standard output";
        pipe_handles in = make_pipe();
        pipe_handles out = make_pipe();
        pipe_handles err = make_pipe();
        DWORD written = 0;
        WriteFile(in.write, body.data(), static_cast<DWORD>(body.size()), &written, nullptr);
        close_handle(in.write);
        close_handle(out.read);
        const DWORD code = run(in.read, reader_gone ? out.write : nullptr, err.write, block);
        close_handle(in.read);
        close_handle(out.write);
        close_handle(err.write);
        check(code == 0, what + ": exit code " + std::to_string(code));
        check(read_all(err.read).empty(), what + ": wrote to standard error");
        close_handle(err.read);
    }
    // The null device is a character device: every write goes at once.
    {
        SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
            OPEN_EXISTING, 0, nullptr);
        pipe_handles in = make_pipe();
        DWORD written = 0;
        WriteFile(in.write, body.data(), static_cast<DWORD>(body.size()), &written, nullptr);
        close_handle(in.write);
        check(GetFileType(nul) == FILE_TYPE_CHAR, "NUL is a character device");
        check(run(in.read, nul, nullptr, block) == 0, "output to NUL: exit code");
        close_handle(in.read);
        close_handle(nul);
    }
}

}  // namespace

int main()
{
    lengths_from_an_environment_block();
    body_through_a_pipe();
    body_as_one_pipe_message();
    unusable_handles();
    report(failures == 0 ? "all cases passed" : std::to_string(failures) + " failed");
    return failures == 0 ? 0 : 1;
}
