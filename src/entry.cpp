// The process entry around the page routine. The language calls main for
// us, so the stream is set up by a static object built before main runs,
// and the response delivered when that object goes as the process exits.
//
// Once set up, the process is confined where the platform can do it: from
// then on it reads standard input, writes standard output and ends, and
// nothing else. So it ends right after the final delivery, without the
// rest of the C library's exit, which would ask the kernel for more.
#include "platform.h"
#include "response_output.h"

namespace {

// Readies the process for the page routine. Returns true when it is
// confined from now on.
bool set_up()
{
    platform_ignore_write_signals();
    response_open();
    return platform_confine();
}

class process_entry {
public:
    process_entry()
        : confined(set_up())
    {
    }
    ~process_entry()
    {
        response_flush();
        if (confined)
            platform_exit(0);
    }

    process_entry(const process_entry&) = delete;
    process_entry& operator=(const process_entry&) = delete;
    process_entry(process_entry&&) = delete;
    process_entry& operator=(process_entry&&) = delete;

private:
    bool confined;  // only platform_exit can end the process now
};

const process_entry entry;

}  // namespace
