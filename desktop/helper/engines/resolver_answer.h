// One answer of the system's resolver as an address, written once for POSIX
// and Winsock: included by linux/ and windows/ after their socket headers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "common/ip.h"

namespace orlinq {

// Converts one answer; false for families other than IPv4 and IPv6.
inline bool fromSockaddr(const sockaddr* sa, IPAddr& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    out = IPAddr::v4(b);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    out = IPAddr::v6(b);
    return true;
  }
  return false;
}

}  // namespace orlinq
