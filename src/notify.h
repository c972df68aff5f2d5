// The service manager's notification socket (systemd's Type=notify): the
// starter says when it serves, reloads and stops, and the pool's state,
// as datagrams to $NOTIFY_SOCKET. Nothing is sent when the variable is
// unset, as outside systemd.
#pragma once

#include <string_view>

// Reads NOTIFY_SOCKET, once, at start-up, and makes the socket to send
// from at the descriptor fd.
void notify_open(int fd);

// Sends one message ("READY=1", "STATUS=..."); a message that cannot be
// sent is lost.
void notify_send(std::string_view message);
