// The process entry around the page routine. The language calls main for
// us, so the stream is set up by a static object built before main runs,
// and the response delivered when that object goes as the process exits.
#include "platform.h"
#include "response_output.h"

namespace {

struct process_entry {
    process_entry()
    {
        platform_ignore_write_signals();
        response_open();
    }
    ~process_entry() { response_flush(); }

    process_entry(const process_entry&) = delete;
    process_entry& operator=(const process_entry&) = delete;
    process_entry(process_entry&&) = delete;
    process_entry& operator=(process_entry&&) = delete;
};

const process_entry entry;

}  // namespace
