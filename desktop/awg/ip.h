// Small IP address, prefix and endpoint type for the device (numeric forms only).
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
  std::string text() const;
};

struct IpPrefix {
  IpAddress addr;  // host bits cleared
  int bits = 0;
  bool operator==(const IpPrefix&) const = default;
  std::string text() const;
};

struct Endpoint {
  IpAddress addr;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool valid() const { return port != 0; }
  // "1.2.3.4:5" or "[::1]:5".
  std::string text() const;
};

Result<IpAddress> parseIp(std::string_view text);
// "addr/bits"; host bits are cleared.
Result<IpPrefix> parsePrefix(std::string_view text);
// "1.2.3.4:port" or "[v6%zone]:port".
Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace orlinq::awg
