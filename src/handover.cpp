// The hand-over: one byte and one descriptor beside it per message, over
// the SOCK_SEQPACKET pair the starter makes, so that each message is one
// connection and a reader never gets half of one.
#include "handover.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct descriptor_message {
    char byte;
    iovec data;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control;
    msghdr header;
};

// Empties m and points its header at its own byte and room for a descriptor.
void descriptor_message_open(descriptor_message& m)
{
    m = descriptor_message {};
    m.data = {&m.byte, 1};
    m.header.msg_iov = &m.data;
    m.header.msg_iovlen = 1;
    m.header.msg_control = m.control.data();
    // socklen_t with musl, size_t with glibc.
    m.header.msg_controllen = static_cast<decltype(m.header.msg_controllen)>(m.control.size());
}

}  // namespace

bool handover_pass(int pair, int fd)
{
    descriptor_message m {};
    descriptor_message_open(m);
    msghdr& message = m.header;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        if (sendmsg(pair, &message, MSG_NOSIGNAL) == 1)
            return true;
        // Descriptors in flight count against the sender's limit on open
        // files for any user but root: wait a moment for a connection
        // process to take them, rather than drop the connection.
        if (errno == ETOOMANYREFS) {
            poll(nullptr, 0, 1);
            continue;
        }
        if (errno != EINTR)
            return errno != EPIPE && errno != ECONNRESET;
    }
}

int handover_take(int pair)
{
    descriptor_message m {};
    descriptor_message_open(m);
    msghdr& message = m.header;
    // The call itself, not the C library's, which may go through
    // socketcall: a filter can check recvmsg's descriptor, not
    // socketcall's, whose arguments are in memory.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the kernel's own interface
    const auto n = static_cast<ssize_t>(syscall(SYS_recvmsg, pair, &message, MSG_CMSG_CLOEXEC));
    if (n == 0 || (n < 0 && errno != EINTR))
        return -2;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (n < 0 || header == nullptr || header->cmsg_level != SOL_SOCKET
        || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

void handover_place(int fd, int target)
{
    if (fd == target)
        return;
    dup2(fd, target);
    close(fd);
}
