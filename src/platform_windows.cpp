// The platform layer for Windows: the standard handles read and written
// with ReadFile and WriteFile, the environment block the process received,
// and the process heap.
//
// Nothing here goes through the C runtime's stdio or its file descriptors,
// so no text mode can touch a byte: the streams apply the line-end rule,
// the carriage-return rule and the 0x1A rule themselves, exactly once.
// greet is a CGI program only on Windows: IIS hands a FastCGI responder a
// listening named pipe as standard input, which is not served here.
#include "platform.h"

#include <windows.h>

#include "length_rule.h"

namespace {

// The standard handle, or null when the process has none: GetStdHandle
// answers null for a handle that was never given and INVALID_HANDLE_VALUE
// when it cannot answer at all.
HANDLE standard_handle(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

int platform_read(unsigned char* bytes, int size)
{
    HANDLE input = standard_handle(STD_INPUT_HANDLE);
    if (input == nullptr)
        return -1;
    DWORD got = 0;
    if (ReadFile(input, bytes, static_cast<DWORD>(size), &got, nullptr) != FALSE)
        return static_cast<int>(got);
    // A message-mode pipe whose message is longer than the block fails
    // with ERROR_MORE_DATA, yet the block is filled: those bytes count,
    // and the rest of the message comes with the next read.
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA)
        return static_cast<int>(got);
    // A pipe whose writer has closed its end fails with ERROR_BROKEN_PIPE
    // where a POSIX read returns 0, and ERROR_HANDLE_EOF is the same news
    // from a file: both are the end of input, to be asked again like a 0.
    // Anything else (a handle not open for reading, ERROR_NO_DATA from a
    // pipe in no-wait mode, a console read cut short) is a failure.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;
    return -1;
}

int platform_write(const unsigned char* bytes, int size)
{
    HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
    if (output == nullptr)
        return -1;
    DWORD taken = 0;
    // A pipe without a reader fails here with ERROR_NO_DATA or
    // ERROR_BROKEN_PIPE; no signal or exception is raised for it.
    if (WriteFile(output, bytes, static_cast<DWORD>(size), &taken, nullptr) == FALSE)
        return -1;
    return static_cast<int>(taken);
}

bool platform_stdout_is_char_device()
{
    // A console and the null device are FILE_TYPE_CHAR; a missing or
    // invalid handle is FILE_TYPE_UNKNOWN and so no character device.
    HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
    return output != nullptr && GetFileType(output) == FILE_TYPE_CHAR;
}

// A server on Windows hands the program pipes or files: nothing to tell apart.
platform_input platform_input_kind()
{
    return platform_input::other;
}

int platform_body_length()
{
    // The block is a sequence of NUL-terminated "NAME=value" entries ended
    // by an empty one. It may start with Windows' hidden "=C:=C:\..."
    // entries, which the length's name cannot match. Windows keeps the
    // environment in UTF-16 and gives this copy in the ANSI code page, the
    // one in which a server that passes a byte block to CreateProcessA
    // wrote it. The copy is the caller's (FreeEnvironmentStringsA would
    // give it back); it is kept, since the process ends soon after.
    return length_from_block(GetEnvironmentStringsA());
}

void platform_ignore_write_signals()
{
    // Nothing to ignore: Windows ends no process for writing to a pipe
    // without a reader or past a size limit; WriteFile reports failure.
}

void* platform_alloc(std::size_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void platform_free(void* block)
{
    if (block != nullptr)
        HeapFree(GetProcessHeap(), 0, block);
}

bool platform_confine()
{
    // Windows offers no mode that leaves a process only its standard
    // handles and its end; the process runs on as it is.
    return false;
}

void platform_exit(int status)
{
    ExitProcess(static_cast<UINT>(status));
}
