// A datagram socket to $NOTIFY_SOCKET: a path, or an abstract name after
// '@'.
#include "notify.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct notify_state {
    sockaddr_un address;  // where to
    socklen_t size;       // its length; 0: nowhere
    int fd;               // the socket, -1 until made
};

notify_state out = {{}, 0, -1};

}  // namespace

void notify_open(int fd)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return;
    const std::size_t length = std::strlen(name);
    if (length == 0 || length >= sizeof out.address.sun_path || (name[0] != '/' && name[0] != '@'))
        return;
    out.address.sun_family = AF_UNIX;
    std::copy_n(name, length, &out.address.sun_path[0]);
    if (name[0] == '@')
        out.address.sun_path[0] = '\0';
    out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // Made at its place already where that is the lowest free number (after
    // a reload, with the previous program's descriptor below it), which
    // dup3 would refuse.
    const int made = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made < 0 || (made != fd && dup3(made, fd, O_CLOEXEC) < 0)) {
        out.size = 0;
        return;
    }
    if (made != fd)
        close(made);
    out.fd = fd;
}

void notify_send(std::string_view message)
{
    if (out.size == 0)
        return;
    (void)!sendto(out.fd, message.data(), message.size(), MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&out.address), out.size);
}
