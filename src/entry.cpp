// The process entry: sets the two streams up, confines the process, runs
// the page routine once, delivers what the response stream still holds,
// reads what is left of the body when standard input is a socket, and ends
// the process.
//
// The whole run is this one sequence, so nothing of the C library runs
// between the page routine's return and the final delivery. Once confined,
// the process may only read standard input, write standard output and
// end: it ends by platform_exit, never through the C library's exit, which
// would ask the kernel for more. For the same reason anything in the page
// routine that needs another system call (a printf's buffer, a clock) ends
// the process by force; to debug with such things, build with
// -DGREET_CONFINE=OFF.
//
// With a listening socket as standard input the program is a FastCGI
// responder instead (starter.h), on Linux: the page routine runs in
// connection processes, once for each request.
#include "page.h"
#include "platform.h"
#include "request_input.h"
#include "response_output.h"

#ifdef GREET_FASTCGI
#include "starter.h"
#endif

int main(int argc, char** argv, char** envp)
{
    platform_ignore_write_signals();
    // Asked before confinement, which leaves no call but read and write.
    const platform_input input = platform_input_kind();
#ifdef GREET_FASTCGI
    if (input == platform_input::listener)
        starter_main(argc, argv, envp);
#endif
    response_open();
    request_open();
    const bool confined = platform_confine();
    page::main(argc, argv, envp);
    response_flush();
    // A gateway that hands over one socket for both ways (mod_cgid) would
    // get a reset for a body left unread, and lose the page with it; after
    // a 0x1A the rest is read here, when the page is already out. A pipe, a
    // file or a terminal keeps its bytes: a terminal would wait for a person.
    if (input == platform_input::socket)
        request_drain();
    if (confined)
        platform_exit(0);
    // Unconfined, the C library's exit runs as usual, and with it whatever
    // a sanitizer or coverage runtime has hung on it.
    return 0;
}
