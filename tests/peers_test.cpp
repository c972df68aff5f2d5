// FCGI_WEB_SERVER_ADDRS as the accepting process reads it: which TCP
// peers each value lets in, the bound on its length included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "peers.h"

namespace {

// A peer's address as accept gives it.
sockaddr_storage peer(const std::string& text)
{
    sockaddr_storage s {};
    if (text.find(':') != std::string::npos) {
        sockaddr_in6 v6 {};
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
        std::memcpy(&s, &v6, sizeof v6);
    } else if (text == "unix") {
        s.ss_family = AF_UNIX;
    } else {
        sockaddr_in v4 {};
        v4.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
        std::memcpy(&s, &v4, sizeof v4);
    }
    return s;
}

struct peers_case {
    const char* what;
    const char* value;  // null: the variable unset
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
};

TEST(Peers, EachValueLetsInTheAddressesItNames)
{
    const std::string too_long = std::string(60, 'f') + ",::2";
    const std::vector<peers_case> cases = {
        {"unset: every peer", nullptr, {"127.0.0.1", "10.0.0.5", "::1"}, {}},
        {"empty: no TCP peer", "", {"unix"}, {"127.0.0.1", "::1"}},
        {"nothing valid: no TCP peer", "localhost, 300.1.1.1, ::g", {"unix"}, {"127.0.0.1", "::1"}},
        {"one", "127.0.0.1", {"127.0.0.1", "unix"}, {"127.0.0.2", "::1"}},
        {"spaces and tabs around", " \t127.0.0.1 ,\t10.0.0.5\t", {"127.0.0.1", "10.0.0.5"},
            {"10.0.0.6"}},
        {"IPv6, and IPv4 as an IPv4-mapped peer", "::1,10.0.0.5",
            {"::1", "::ffff:10.0.0.5", "10.0.0.5"}, {"::2", "::ffff:10.0.0.6"}},
        {"an IPv4-mapped address lets the IPv4 peer in", "::ffff:192.0.2.1",
            {"192.0.2.1", "::ffff:192.0.2.1"}, {"192.0.2.2"}},
        {"empty pieces and invalid ones are left out", ",,bad,,192.0.2.9,", {"192.0.2.9"},
            {"192.0.2.8"}},
        {"a piece too long for any address", too_long.c_str(), {"::2"}, {"::1"}},
    };
    for (const peers_case& c : cases) {
        SCOPED_TRACE(c.what);
        const peer_list list = peers_read(c.value);
        for (const std::string& p : c.allowed)
            EXPECT_TRUE(peers_allow(list, peer(p))) << p;
        for (const std::string& p : c.refused)
            EXPECT_FALSE(peers_allow(list, peer(p))) << p;
    }
}

// The first peers_most addresses are read; one more is left out, and so
// refused, and the list's room is never written past.
TEST(Peers, ReadsNoMoreThanItsBound)
{
    std::string value;
    for (std::size_t i = 1; i <= peers_most + 2; ++i)
        value += "192.0.2." + std::to_string(i) + ",";
    const peer_list list = peers_read(value.c_str());
    EXPECT_EQ(list.count, peers_most);
    for (std::size_t i = 1; i <= peers_most; ++i)
        EXPECT_TRUE(peers_allow(list, peer("192.0.2." + std::to_string(i)))) << i;
    for (std::size_t i = peers_most + 1; i <= peers_most + 2; ++i)
        EXPECT_FALSE(peers_allow(list, peer("192.0.2." + std::to_string(i)))) << i;
}

}  // namespace
