// The address filter for https artwork. Any thread.
#include "address_filter.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace carvox::bridge {
namespace {

struct Range4 {
  uint32_t base;
  int bits;
};

// Every IPv4 block that is not public unicast (IANA special-purpose registry).
constexpr Range4 kBlocked4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the broadcast address
};

bool IsPublic4(uint32_t address) {
  for (const Range4& range : kBlocked4) {
    const uint32_t mask = range.bits == 0 ? 0 : ~uint32_t{0} << (32 - range.bits);
    if ((address & mask) == range.base) return false;
  }
  return true;
}

uint32_t Read4(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

bool Prefix(const uint8_t* address, const uint8_t* prefix, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(address, prefix, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

bool IsPublic6(const uint8_t* a) {
  static constexpr uint8_t kZero[16] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B};
  static constexpr uint8_t kNat64Local[6] = {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01};
  static constexpr uint8_t k6to4[2] = {0x20, 0x02};
  static constexpr uint8_t kTeredo[4] = {0x20, 0x01, 0x00, 0x00};
  static constexpr uint8_t kDocumentation[4] = {0x20, 0x01, 0x0D, 0xB8};
  static constexpr uint8_t kUniqueLocal[1] = {0xFC};
  static constexpr uint8_t kLinkLocal[2] = {0xFE, 0x80};
  static constexpr uint8_t kSiteLocal[2] = {0xFE, 0xC0};
  static constexpr uint8_t kMulticast[1] = {0xFF};
  static constexpr uint8_t kDiscard[8] = {0x01, 0x00};

  if (Prefix(a, kZero, 96)) {
    // ::, ::1, and the deprecated IPv4-compatible form.
    if (Prefix(a, kZero, 120) && a[15] <= 1) return false;
    return IsPublic4(Read4(a + 12));
  }
  if (Prefix(a, kMapped, 96) || Prefix(a, kNat64, 96)) return IsPublic4(Read4(a + 12));
  if (Prefix(a, kNat64Local, 48)) return false;
  if (Prefix(a, k6to4, 16)) return IsPublic4(Read4(a + 2));
  if (Prefix(a, kTeredo, 32)) return false;  // its server and client are obfuscated IPv4
  if (Prefix(a, kDocumentation, 32)) return false;
  // ORCHID identifiers, 2001:10::/28 and 2001:20::/28, are not routed.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 &&
      ((a[3] & 0xF0) == 0x10 || (a[3] & 0xF0) == 0x20))
    return false;
  if (Prefix(a, kUniqueLocal, 7) || Prefix(a, kLinkLocal, 10) || Prefix(a, kSiteLocal, 10) ||
      Prefix(a, kMulticast, 8) || Prefix(a, kDiscard, 64))
    return false;
  // Outside 2000::/3 nothing is assigned for global unicast.
  return (a[0] & 0xE0) == 0x20;
}

}  // namespace

bool IsPublicAddress(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    return IsPublic4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    return IsPublic6(in6.sin6_addr.s6_addr);
  }
  return false;
}

}  // namespace carvox::bridge
