#include "awg/ip.h"

#include <algorithm>
#include <charconv>

#include "common/ip.h"

namespace orlinq::awg {
namespace {

bool parseDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

// The device's compact form of an address the common parser accepted. A
// zone must be an interface index: the device hands it to the socket.
bool fromCommon(const orlinq::IPAddr& in, IpAddress& out) {
  out.v6 = in.is6();
  std::copy(in.bytes(), in.bytes() + in.size(), out.b.begin());
  out.scope = 0;
  if (in.zone().empty()) return true;
  std::uint64_t zone;
  if (!parseDecimal(in.zone(), 0xffffffff, zone)) return false;
  out.scope = std::uint32_t(zone);
  return true;
}

}  // namespace

Result<IpAddress> parseIp(std::string_view s) {
  auto common = orlinq::parseIP(s, Zone::Allowed);
  if (!common) return Error("invalid IP address");
  IpAddress a;
  if (!fromCommon(*common, a)) return Error("invalid IP zone");
  return a;
}

Result<Endpoint> parseEndpoint(std::string_view s) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid endpoint");
  std::string_view host = s.substr(0, colon);
  std::uint64_t port;
  if (!parseDecimal(s.substr(colon + 1), 65535, port) || port == 0)
    return Error("invalid endpoint");
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return Error("invalid endpoint");
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return Error("invalid endpoint");
  } else if (host.find(':') != std::string_view::npos) {
    return Error("invalid endpoint");
  }
  auto a = parseIp(host);
  if (!a) return Error("invalid endpoint");
  return Endpoint{*a, std::uint16_t(port)};
}

std::string IpAddress::str() const {
  return IPAddr::fromBytes(b.data(), size(), scope ? std::to_string(scope) : std::string()).str();
}

std::string Endpoint::str() const {
  std::string s;
  if (addr.v6) s.append("[");
  s.append(addr.str());
  if (addr.v6) s.append("]");
  s.append(":").append(std::to_string(port));
  return s;
}

}  // namespace orlinq::awg
