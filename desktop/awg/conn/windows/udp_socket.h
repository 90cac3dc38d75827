// Opening the dual-stack UDP socket that both Windows socket layers use.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace orlinq::awg {

struct UdpSocket {
  SOCKET sock = INVALID_SOCKET;
  bool v6 = true;          // an IPv6 socket that also carries IPv4 (mapped addresses)
  std::uint16_t port = 0;  // the bound local port
};

// An IPv6 socket accepting IPv4 too (IPv4 only when the system has no IPv6),
// bound to `port` on all addresses, with large buffers and ICMP resets
// ignored. `flags` go to WSASocketW (WSA_FLAG_REGISTERED_IO for RIO).
Result<UdpSocket> openUdpSocket(std::uint16_t port, DWORD flags);

// The last Winsock error as "what: system text".
Error wsaError(std::string_view what);

}  // namespace orlinq::awg
