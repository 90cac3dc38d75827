// Conversions between Endpoint and the socket address structures, written
// once for POSIX and Winsock. Included through linux/socket_address.h or
// windows/socket_address.h, which bring the system's socket headers first.
#pragma once

#include <cstring>

#include "awg/ip.h"

namespace orlinq::awg {

// The unspecified address ("::" or "0.0.0.0") with a port, for binding.
inline Endpoint anyAddress(bool v6, std::uint16_t port) {
  Endpoint ep;
  ep.addr.v6 = v6;
  ep.port = port;
  return ep;
}

// For a dual-stack IPv6 socket IPv4 endpoints become IPv4-mapped addresses.
inline socklen_t toSockaddr(const Endpoint& ep, bool v6Socket, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!ep.addr.v6 && !v6Socket) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep.port);
    std::memcpy(&a->sin_addr, ep.addr.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ep.port);
  if (ep.addr.v6) {
    std::memcpy(&a->sin6_addr, ep.addr.b.data(), 16);
    a->sin6_scope_id = ep.addr.scope;
  } else {
    auto* b = reinterpret_cast<std::uint8_t*>(&a->sin6_addr);
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, ep.addr.b.data(), 4);
  }
  return sizeof(sockaddr_in6);
}

inline Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(ep.addr.b.data(), &a->sin_addr, 4);
    ep.port = ntohs(a->sin_port);
    return ep;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    std::memcpy(ep.addr.b.data(), b + 12, 4);
  } else {
    ep.addr.v6 = true;
    std::memcpy(ep.addr.b.data(), b, 16);
    ep.addr.scope = a->sin6_scope_id;
  }
  ep.port = ntohs(a->sin6_port);
  return ep;
}

}  // namespace orlinq::awg
