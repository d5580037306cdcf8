// Which addresses the bridge may fetch https artwork from: public unicast ones only, since a
// web page in a browser chooses its artwork's address and must not reach into this machine or
// its network. The loop's thread or an art thread.
#pragma once

#include <sys/socket.h>

namespace carvox::bridge {

// True for a public unicast IPv4 or IPv6 address; false for loopback, link-local, private,
// shared (carrier-grade NAT), multicast, reserved, documentation and unspecified ones, for
// IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64, 6to4) when that address is
// not public, and for any other family.
bool IsPublicAddress(const sockaddr* address, socklen_t length);

}  // namespace carvox::bridge
