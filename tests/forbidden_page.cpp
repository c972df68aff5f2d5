// A page routine for the confinement tests, linked with greet's own entry,
// streams, transport and platform in place of the real page: it answers
// "ok", but
// - a body that names a call a confined connection process may not make
//   makes it: "getppid" (a call of no use to it), "write 1" (the pair
//   it takes connections from), "read 2" (its word to the starter),
//   "close 1" (the pair again); each must end its process and no other;
// - a body of "second" makes it wait for another connection on the
//   socket pair the connection processes take theirs from (descriptor
//   1), while it holds this one, and answer "dropped" when the kernel
//   left no room for it, "held" when it got one.
#include <array>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "page.h"
#include "request_input.h"
#include "response_output.h"

namespace {

// Waits for a message with a descriptor on the pair: true when one came
// with it.
bool take_second()
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control {};
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): as the platform calls it
    while (syscall(SYS_recvmsg, 1, &message, 0) < 0) { }
    return CMSG_FIRSTHDR(&message) != nullptr && (message.msg_flags & MSG_CTRUNC) == 0;
}

}  // namespace

int page::main(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    std::array<char, 16> body {};
    std::size_t size = 0;
    for (int c = request_getc(); c >= 0; c = request_getc()) {
        if (size < body.size())
            body[size] = static_cast<char>(c);
        ++size;
    }
    const std::string_view got(body.data(), size <= body.size() ? size : 0);
    char byte = 'x';
    if (got == "getppid")
        syscall(SYS_getppid);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    else if (got == "write 1")
        (void)!write(1, &byte, 1);
    else if (got == "read 2")
        (void)!read(2, &byte, 1);
    else if (got == "close 1")
        close(1);
    if (got == "second") {
        response_puts(take_second() ? "held\n" : "dropped\n");
        return 0;
    }
    response_puts("ok\n");
    return 0;
}
