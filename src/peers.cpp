// FCGI_WEB_SERVER_ADDRS: the text split at commas, each piece trimmed of
// spaces and tabs and read as an IPv4 or IPv6 address; a piece that is
// neither is left out.
#include "peers.h"

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace {

in6_addr mapped(in_addr v4)
{
    in6_addr address {};
    address.s6_addr[10] = 0xFF;
    address.s6_addr[11] = 0xFF;
    std::memcpy(&address.s6_addr[12], &v4, sizeof v4);
    return address;
}

void add_address(peer_list& list, std::string_view text)
{
    std::array<char, INET6_ADDRSTRLEN> copy {};
    if (text.empty() || text.size() >= copy.size() || list.count == list.addresses.size())
        return;
    std::memcpy(copy.data(), text.data(), text.size());
    in_addr v4 {};
    in6_addr v6 {};
    if (inet_pton(AF_INET, copy.data(), &v4) == 1)
        list.addresses[list.count++] = mapped(v4);
    else if (inet_pton(AF_INET6, copy.data(), &v6) == 1)
        list.addresses[list.count++] = v6;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

peer_list peers_read(const char* value)
{
    peer_list list {};
    if (value == nullptr)
        return list;
    list.restricted = true;
    // By pointers: the release's C++ library is headers alone, and the
    // checked forms of string_view would need its exceptions.
    const char* at = value;
    for (;;) {
        while (blank(*at))
            ++at;
        const char* end = at;
        while (*end != '\0' && *end != ',')
            ++end;
        const char* last = end;
        while (last != at && blank(last[-1]))
            --last;
        add_address(list, {at, static_cast<std::size_t>(last - at)});
        if (*end == '\0')
            return list;
        at = end + 1;
    }
}

bool peers_allow(const peer_list& list, const sockaddr_storage& peer)
{
    if (!list.restricted)
        return true;
    in6_addr address {};
    if (peer.ss_family == AF_INET) {
        sockaddr_in v4 {};
        std::memcpy(&v4, &peer, sizeof v4);
        address = mapped(v4.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        sockaddr_in6 v6 {};
        std::memcpy(&v6, &peer, sizeof v6);
        address = v6.sin6_addr;
    } else {
        return true;
    }
    for (std::size_t i = 0; i < list.count; ++i) {
        if (std::memcmp(&list.addresses[i], &address, sizeof address) == 0)
            return true;
    }
    return false;
}
