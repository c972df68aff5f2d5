// The process entry around the page routine. The language calls main for
// us, so the stream is set up by a start-up function that runs before
// main, and the response delivered by one that runs as the process exits
// (the toolchain's constructor and destructor functions: no object, no
// exit handler to register).
//
// Once set up, the process is confined where the platform can do it: from
// then on it reads standard input, writes standard output and ends, and
// nothing else. So it ends right after the final delivery, without the
// rest of the C library's exit, which would ask the kernel for more.
#include "platform.h"
#include "response_output.h"

namespace {

bool confined = false;  // only platform_exit can end the process now

[[gnu::constructor]] void process_start()
{
    platform_ignore_write_signals();
    response_open();
    confined = platform_confine();
}

[[gnu::destructor]] void process_end()
{
    response_flush();
    if (confined)
        platform_exit(0);
}

}  // namespace
