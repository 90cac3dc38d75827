// The device's socket endpoints. Their address is the device's own compact
// form: fixed size, the IPv6 zone as an interface index, copied with every
// datagram without allocating. Plain addresses and prefixes (allowed IPs)
// are common/ip.h's IPAddr and IPPrefix.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orlinq::awg {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 uses the first 4 bytes
  std::uint32_t scope = 0;           // IPv6 zone index

  std::size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;
  std::string str() const;
};

struct Endpoint {
  IpAddress addr;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool valid() const { return port != 0; }
  // "1.2.3.4:5" or "[::1]:5".
  std::string str() const;
};

Result<IpAddress> parseIp(std::string_view text);
// "1.2.3.4:port" or "[v6%zone]:port".
Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace orlinq::awg
