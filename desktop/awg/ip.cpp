#include "awg/ip.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace orlinq::awg {
namespace {

bool parseDecimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

bool parseV4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::string_view part = s.substr(0, dot);
    std::uint64_t v;
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0') || !parseDecimal(part, 255, v))
      return false;
    out[i] = std::uint8_t(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return true;
}

bool parseV6(std::string_view s, std::uint8_t* out) {
  std::uint16_t groups[8] = {};
  int count = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (!s.empty()) {
    if (count == 8) return false;
    std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (part.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || count > 6) return false;
      std::uint8_t v4[4];
      if (!parseV4(part, v4)) return false;
      groups[count++] = std::uint16_t(v4[0] << 8 | v4[1]);
      groups[count++] = std::uint16_t(v4[2] << 8 | v4[3]);
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    groups[count++] = std::uint16_t(v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(":")) {
      if (gap >= 0) return false;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count == 8) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    std::copy(groups + gap, groups + count, full + 8 - (count - gap));
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = std::uint8_t(full[i] >> 8);
    out[2 * i + 1] = std::uint8_t(full[i]);
  }
  return true;
}

}  // namespace

Result<IpAddress> parseIp(std::string_view s) {
  IpAddress a;
  if (s.find(':') == std::string_view::npos) {
    if (!parseV4(s, a.b.data())) return Error("invalid IP address");
    return a;
  }
  a.v6 = true;
  std::size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    std::uint64_t zone;
    if (!parseDecimal(s.substr(pct + 1), 0xffffffff, zone)) return Error("invalid IP zone");
    a.scope = std::uint32_t(zone);
    s = s.substr(0, pct);
  }
  if (!parseV6(s, a.b.data())) return Error("invalid IP address");
  return a;
}

Result<IpPrefix> parsePrefix(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return Error("invalid prefix");
  auto a = parseIp(s.substr(0, slash));
  if (!a || a->scope) return Error("invalid prefix");
  std::uint64_t bits;
  if (!parseDecimal(s.substr(slash + 1), a->size() * 8, bits)) return Error("invalid prefix");
  IpPrefix p{*a, int(bits)};
  for (std::size_t i = 0; i < 16; ++i) {
    int keep = int(bits) - int(i) * 8;
    if (keep >= 8) continue;
    p.addr.b[i] &= keep <= 0 ? 0 : std::uint8_t(0xff << (8 - keep));
  }
  return p;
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

std::string IpAddress::text() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, b.begin())) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = std::uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run (two or more) of zero groups becomes "::".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(":")) out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  if (scope) out.append("%").append(std::to_string(scope));
  return out;
}

std::string IpPrefix::text() const {
  std::string s = addr.text();
  s.append("/").append(std::to_string(bits));
  return s;
}

std::string Endpoint::text() const {
  std::string s;
  if (addr.v6) s.append("[");
  s.append(addr.text());
  if (addr.v6) s.append("]");
  s.append(":").append(std::to_string(port));
  return s;
}

}  // namespace orlinq::awg
