// The https art address filter: a public unicast address passes, nothing that reaches this
// machine or a private network does, in either family or in IPv6 forms that carry IPv4.
#include "address_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace carvox::bridge {
namespace {

// Pairs a textual address with the verdict expected of IsPublicAddress. The table below is run
// through inet_pton into socket addresses, as IPv4 where the text parses so and as IPv6 otherwise;
// a second test covers malformed input the table can't express.
struct Case {
  const char* address;
  bool is_public;
};

constexpr Case kCases[] = {
    {"93.184.216.34", true},
    {"8.8.8.8", true},
    {"1.1.1.1", true},
    {"100.63.255.255", true},  // just below the shared space
    {"100.128.0.0", true},     // just above it
    {"172.15.255.255", true},
    {"172.32.0.0", true},
    {"192.169.0.1", true},
    {"223.255.255.254", true},
    {"0.0.0.0", false},
    {"0.1.2.3", false},
    {"127.0.0.1", false},
    {"127.255.255.254", false},
    {"10.0.0.1", false},
    {"10.255.255.255", false},
    {"172.16.0.1", false},
    {"172.31.255.255", false},
    {"192.168.1.1", false},
    {"169.254.169.254", false},  // the cloud metadata address
    {"100.64.0.1", false},
    {"100.127.255.255", false},
    {"192.0.0.8", false},
    {"192.0.2.1", false},
    {"198.18.0.1", false},
    {"198.51.100.7", false},
    {"203.0.113.9", false},
    {"224.0.0.251", false},
    {"239.255.255.250", false},
    {"240.0.0.1", false},
    {"255.255.255.255", false},
    {"2606:4700:4700::1111", true},
    {"2a00:1450:4001:80b::200e", true},
    {"::", false},
    {"::1", false},
    {"fe80::1", false},
    {"febf::1", false},
    {"fec0::1", false},  // site-local, deprecated but never public
    {"fc00::1", false},
    {"fd12:3456::1", false},
    {"ff02::1", false},
    {"2001:db8::1", false},
    {"2001::1", false},  // Teredo
    {"2001:10::1", false},
    {"2001:20::1", false},
    {"100::1", false},
    {"64:ff9b:1::1", false},
    {"::ffff:127.0.0.1", false},
    {"::ffff:10.1.2.3", false},
    {"::ffff:8.8.8.8", true},
    {"::127.0.0.1", false},  // IPv4-compatible
    {"::8.8.8.8", true},
    {"64:ff9b::192.168.0.1", false},
    {"64:ff9b::8.8.8.8", true},
    {"2002:c0a8:0101::1", false},  // 6to4 of 192.168.1.1
    {"2002:7f00:0001::1", false},  // 6to4 of 127.0.0.1
    {"2002:0808:0808::1", true},
    {"4000::1", false},  // outside 2000::/3
};

TEST(AddressFilter, PassesOnlyPublicUnicastAddresses) {
  for (const Case& c : kCases) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, c.address, &in.sin_addr) == 1) {
      in.sin_family = AF_INET;
      std::memcpy(&storage, &in, sizeof in);
      // The length is that of the family's own structure, not of the larger storage.
      length = sizeof in;
    } else {
      // Stops on a mistyped entry. Otherwise the address would stay all zero, which is ::, and a
      // row expecting false would pass without testing anything.
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6.sin6_addr), 1) << c.address;
      in6.sin6_family = AF_INET6;
      std::memcpy(&storage, &in6, sizeof in6);
      length = sizeof in6;
    }
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<sockaddr*>(&storage), length), c.is_public)
        << c.address;
  }
}

TEST(AddressFilter, RefusesOtherFamiliesAndShortAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "8.8.8.8", &in.sin_addr);
  // The same address passes at full length and fails one byte short, so the length alone decides.
  EXPECT_TRUE(IsPublicAddress(reinterpret_cast<sockaddr*>(&in), sizeof in));
  EXPECT_FALSE(IsPublicAddress(reinterpret_cast<sockaddr*>(&in), sizeof in - 1));
  // Only the family is set, as the refusal has to rest on that.
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_FALSE(IsPublicAddress(&unix_address, sizeof unix_address));
  // A null pointer must be refused without being read.
  EXPECT_FALSE(IsPublicAddress(nullptr, 0));
}

}  // namespace
}  // namespace carvox::bridge
