// The TCP peers a FastCGI responder serves: FCGI_WEB_SERVER_ADDRS, a list
// of addresses separated by commas (IPv4 or IPv6, spaces around them
// allowed), read once. Unset, every peer is served; set, only those it
// names, and set but naming no valid address, no TCP peer at all. A peer
// over a Unix socket is whoever the socket file's permissions let in: the
// list is for TCP peers alone.
#pragma once

#include <array>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

// More addresses than this are left out, and so refused: the list is
// fixed in size like everything else.
inline constexpr std::size_t peers_most = 16;

struct peer_list {
    bool restricted;                             // the variable is set: only these TCP peers
    std::size_t count;                           // addresses in the list
    std::array<in6_addr, peers_most> addresses;  // IPv4 ones IPv4-mapped
};

// The list that the variable's value gives (null: the variable is unset).
peer_list peers_read(const char* value);

// Whether the list lets this peer in.
bool peers_allow(const peer_list& list, const sockaddr_storage& peer);
