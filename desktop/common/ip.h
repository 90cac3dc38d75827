// IP addresses and prefixes: strict parsing and the canonical text forms
// (dotted decimal; RFC 5952 for IPv6, an IPv4-mapped address written as
// "::ffff:" and dotted decimal; "%" and the zone when there is one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlinq {

class IPAddr {
 public:
  IPAddr() = default;  // the IPv4 address 0.0.0.0
  static IPAddr v4(std::array<uint8_t, 4> b);
  static IPAddr v6(const std::array<uint8_t, 16>& b, std::string zone = {});

  bool is4() const { return !v6_; }
  bool is6() const { return v6_; }
  // 4 or 16 bytes, network order.
  const uint8_t* bytes() const { return b_.data(); }
  size_t size() const { return v6_ ? 16 : 4; }
  int bits() const { return v6_ ? 128 : 32; }
  const std::string& zone() const { return zone_; }

  // ::ffff:a.b.c.d
  bool isV4Mapped() const;
  // The IPv4 address inside an IPv4-mapped address, or the address itself.
  IPAddr unmap() const;

  std::string str() const;
  void appendTo(std::string& out) const;

  bool operator==(const IPAddr&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool v6_ = false;
  std::string zone_;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  // Clears the address bits beyond the length; false when that changed any.
  bool masked(IPPrefix* out) const;
  std::string str() const;
  void appendTo(std::string& out) const;
  bool operator==(const IPPrefix&) const = default;
};

enum class Zone { Forbidden, Allowed };

// An IPv4 address in dotted decimal (four fields 0-255, no leading zeros), or
// an IPv6 address in RFC 4291 text form (optional dotted IPv4 tail), with
// "%" and a non-empty zone only where allowed. Nothing else around it.
std::optional<IPAddr> parseIP(std::string_view text, Zone zone = Zone::Forbidden);

// An address (no zone), "/", and a decimal length without sign or leading
// zero, at most the family's bit count. Host bits are kept.
std::optional<IPPrefix> parsePrefix(std::string_view text);

}  // namespace orlinq
