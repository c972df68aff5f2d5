// A page routine for the confinement tests, linked with greet's own entry,
// streams, transport and platform in place of the real page: it answers
// "ok", but a body of "forbidden" makes it ask the kernel for something a
// confined process may not have (its parent's id), which must end its
// process and no other.
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "page.h"
#include "request_input.h"
#include "response_output.h"

int page::main(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    constexpr std::string_view forbidden = "forbidden";
    std::size_t matched = 0;
    for (int c = request_getc(); c >= 0; c = request_getc()) {
        if (matched < forbidden.size() && c == forbidden[matched])
            ++matched;
        else
            matched = forbidden.size() + 1;
    }
    if (matched == forbidden.size())
        syscall(SYS_getppid);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    response_puts("ok\n");
    return 0;
}
