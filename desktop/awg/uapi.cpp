#include "awg/uapi.h"

#include <charconv>

namespace orlinq::awg {
namespace {

template <class T>
bool decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

bool boolean(std::string_view s, bool& out) {
  if (s == "true") return out = true, true;
  if (s == "false") return out = false, true;
  return false;
}

Error bad(std::string_view key) { return Error("invalid value for " + std::string(key)); }

}  // namespace

std::string hexOf(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    s[2 * i] = digits[k.b[i] >> 4];
    s[2 * i + 1] = digits[k.b[i] & 15];
  }
  return s;
}

bool keyFromHex(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.b[i] = std::uint8_t(hi << 4 | lo);
  }
  return true;
}

ObfuscationValues ObfuscationRequest::over(ObfuscationValues v) const {
  if (jc) v.jc = *jc;
  if (jmin) v.jmin = *jmin;
  if (jmax) v.jmax = *jmax;
  if (s1) v.s1 = *s1;
  if (s2) v.s2 = *s2;
  if (h1) v.h1 = *h1;
  if (h2) v.h2 = *h2;
  if (h3) v.h3 = *h3;
  if (h4) v.h4 = *h4;
  return v;
}

Result<SetRequest> uapiParseSet(std::string_view text) {
  SetRequest r;
  PeerRequest* peer = nullptr;
  std::size_t lineNumber = 0;
  // An unknown key is named by its line only: a key sent without its name
  // ("<base64>=") would otherwise land in the log.
  auto unknown = [&](const char* section) {
    return Error(std::string("unknown ") + section + " key on line " + std::to_string(lineNumber));
  };
  while (!text.empty()) {
    ++lineNumber;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) break;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error("line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      PeerRequest p;
      if (!keyFromHex(value, p.publicKey)) return bad(key);
      r.peers.push_back(std::move(p));
      peer = &r.peers.back();
      continue;
    }
    if (!peer) {
      std::optional<std::int64_t>* junk = key == "jc"     ? &r.obfuscation.jc
                                          : key == "jmin" ? &r.obfuscation.jmin
                                          : key == "jmax" ? &r.obfuscation.jmax
                                          : key == "s1"   ? &r.obfuscation.s1
                                          : key == "s2"   ? &r.obfuscation.s2
                                                          : nullptr;
      std::optional<std::uint32_t>* header = key == "h1"   ? &r.obfuscation.h1
                                             : key == "h2" ? &r.obfuscation.h2
                                             : key == "h3" ? &r.obfuscation.h3
                                             : key == "h4" ? &r.obfuscation.h4
                                                           : nullptr;
      if (junk) {
        std::int64_t v;
        if (!decimal(value, v)) return bad(key);
        *junk = v;
      } else if (header) {
        std::uint32_t v;
        if (!decimal(value, v)) return bad(key);
        *header = v;
      } else if (key == "private_key") {
        Key k;
        if (!keyFromHex(value, k)) return bad(key);
        r.privateKey = k;
      } else if (key == "listen_port") {
        std::uint16_t v;
        if (!decimal(value, v)) return bad(key);
        r.listenPort = v;
      } else if (key == "fwmark") {
        std::uint32_t v;
        if (!decimal(value, v)) return bad(key);
        r.fwmark = v;
      } else if (key == "replace_peers") {
        if (!boolean(value, r.replacePeers)) return bad(key);
      } else {
        return unknown("device");
      }
      continue;
    }
    if (key == "update_only") {
      if (!boolean(value, peer->updateOnly)) return bad(key);
    } else if (key == "remove") {
      if (!boolean(value, peer->remove)) return bad(key);
    } else if (key == "preshared_key") {
      Key k;
      if (!keyFromHex(value, k)) return bad(key);
      peer->presharedKey = k;
    } else if (key == "endpoint") {
      auto e = parseEndpoint(value);
      if (!e) return bad(key);
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t v;
      if (!decimal(value, v)) return bad(key);
      peer->keepaliveInterval = v;
    } else if (key == "replace_allowed_ips") {
      if (!boolean(value, peer->replaceAllowedIps)) return bad(key);
    } else if (key == "allowed_ip") {
      auto p = orlinq::parsePrefix(value);
      if (!p) return bad(key);
      peer->allowedIps.push_back(p->masked());
    } else if (key == "protocol_version") {
      if (value != "1") return bad(key);
    } else {
      return unknown("peer");
    }
  }
  return r;
}

}  // namespace orlinq::awg
