// The build of the outbounds: VLESS with its transport and security layer,
// and the direct ("freedom") outbound.
#include <algorithm>

#include "proxy/build_detail.h"
#include "proxy/stream/tls_shape.h"
#include "proxy/user_id.h"

namespace orlinq::proxy::detail {
namespace {

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// 32 bytes in base64url without padding: exactly 43 characters.
std::optional<std::array<uint8_t, 32>> decodeKey(std::string_view text) {
  if (text.size() != 43) return std::nullopt;
  std::array<uint8_t, 32> out{};
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : text) {
    int v = base64UrlValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n < out.size()) out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return out;
}

// Up to 16 hex digits, two per byte, zero-padded to 8 bytes.
std::optional<std::array<uint8_t, 8>> decodeShortId(std::string_view text) {
  if (text.size() > 16 || text.size() % 2 != 0) return std::nullopt;
  std::array<uint8_t, 8> out{};
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Status buildStream(const StreamSettings& s, const std::string& path, VlessPlan& v) {
  if (s.network.empty() || s.network == "tcp" || s.network == "raw") {
    v.transport = Transport::Tcp;
  } else if (s.network == "ws") {
    v.transport = Transport::WebSocket;
  } else {
    return refuse(path + ".network", s.network, "is not supported (only \"tcp\", \"raw\" and \"ws\")");
  }
  if (s.wsSettings) {
    if (!s.wsSettings->path.empty()) v.ws.path = s.wsSettings->path;
    v.ws.host = s.wsSettings->host;
  }

  if (s.security.empty() || s.security == "none") {
    v.security = Security::None;
  } else if (s.security == "tls") {
    v.security = Security::Tls;
    if (s.tlsSettings) {
      v.tls.serverName = s.tlsSettings->serverName;
      if (auto kind = tlsClientFor(s.tlsSettings->fingerprint); !kind)
        return refuse(path + ".tlsSettings.fingerprint", s.tlsSettings->fingerprint, kind.error().text());
      v.tls.fingerprint = s.tlsSettings->fingerprint;
      const auto& alpn = s.tlsSettings->alpn;
      for (size_t i = 0; i < alpn.size(); ++i) {
        if (alpn[i].empty() || alpn[i].size() > 255)
          return refuse(path + ".tlsSettings.alpn[" + std::to_string(i) + "]", alpn[i],
                        "is not a protocol name of 1 to 255 bytes");
      }
      v.tls.alpn = alpn;
    }
  } else if (s.security == "reality") {
    v.security = Security::Reality;
    const std::string rp = path + ".realitySettings";
    if (!s.realitySettings) return Error(rp + ": missing, and \"reality\" needs it");
    const RealitySettings& r = *s.realitySettings;
    if (r.serverName.empty()) return Error(rp + ".serverName: missing, and \"reality\" needs it");
    auto key = decodeKey(r.publicKey);
    if (!key)
      return refuse(rp + ".publicKey", r.publicKey, "is not a 32-byte X25519 key in base64url");
    auto shortId = decodeShortId(r.shortId);
    if (!shortId)
      return refuse(rp + ".shortId", r.shortId, "is not an even number of hex digits, at most 16");
    // The hello is shaped like Chrome's; no other browser's shape is built.
    if (!r.fingerprint.empty() && r.fingerprint != "chrome")
      return refuse(rp + ".fingerprint", r.fingerprint, "is not supported (only \"chrome\")");
    v.reality.serverName = r.serverName;
    v.reality.fingerprint = r.fingerprint;
    v.reality.publicKey = *key;
    v.reality.shortId = *shortId;
    v.reality.spiderX = r.spiderX;
  } else {
    return refuse(path + ".security", s.security,
                  "is not supported (only \"none\", \"tls\" and \"reality\")");
  }
  return {};
}

Result<VlessPlan> buildVless(const OutboundConfig& out, const std::string& path) {
  VlessPlan v;
  const std::string sp = path + ".settings";
  if (!out.settings) return Error(sp + ": missing, and \"vless\" needs it");
  const OutboundSettings& s = *out.settings;
  auto address = parseIP(s.address);
  if (!address) return refuse(sp + ".address", s.address, "is not an IP address");
  v.address = *address;
  if (!s.port) return Error(sp + ".port: missing, and \"vless\" needs it");
  if (*s.port == 0) return Error(sp + ".port: 0 is not from 1 to 65535");
  v.port = *s.port;
  if (!s.id) return Error(sp + ".id: missing, and \"vless\" needs it");
  auto id = parseUserId(*s.id);
  if (!id) return refuse(sp + ".id", *s.id, "is not a UUID or a text of 1 to 30 bytes");
  v.id = *id;
  if (s.encryption != "none")
    return refuse(sp + ".encryption", s.encryption, "is not supported (only \"none\")");
  if (s.flow.empty()) {
    v.flow = Flow::None;
  } else if (s.flow == "xtls-rprx-vision") {
    v.flow = Flow::Vision;
  } else {
    return refuse(sp + ".flow", s.flow, "is not supported (only \"\" and \"xtls-rprx-vision\")");
  }
  v.level = s.level;
  if (out.streamSettings) {
    if (auto st = buildStream(*out.streamSettings, path + ".streamSettings", v); !st)
      return st.error();
  }
  // Vision pads the TLS records of the inner connection: it needs the raw
  // TCP stream under TLS or REALITY, and records it can pass through, which
  // only our own TLS client gives.
  if (v.flow == Flow::Vision &&
      (v.transport != Transport::Tcp || v.security == Security::None))
    return refuse(sp + ".flow", s.flow, "needs TCP with \"tls\" or \"reality\"");
  if (v.flow == Flow::Vision && v.security == Security::Tls && v.tls.fingerprint.empty())
    return refuse(sp + ".flow", s.flow,
                  "needs a browser \"fingerprint\" with \"tls\" (the system's TLS cannot pass records "
                  "through)");
  // REALITY is carried over TCP only.
  if (v.security == Security::Reality && v.transport != Transport::Tcp)
    return refuse(path + ".streamSettings.security", "reality", "needs \"tcp\" (or \"raw\") as the network");
  return v;
}

}  // namespace

Result<std::vector<OutboundPlan>> buildOutbounds(const std::vector<OutboundConfig>& outbounds) {
  if (outbounds.empty()) return Error("outbounds: at least one outbound is needed");
  std::vector<OutboundPlan> plans;
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const OutboundConfig& out = outbounds[i];
    const std::string path = "outbounds[" + std::to_string(i) + "]";
    OutboundPlan p;
    p.tag = out.tag;
    if (!p.tag.empty() && std::any_of(plans.begin(), plans.end(),
                                      [&](const OutboundPlan& o) { return o.tag == p.tag; }))
      return refuse(path + ".tag", p.tag, "is the tag of an earlier outbound");
    if (out.protocol == "vless") {
      p.kind = OutboundPlan::Kind::Vless;
      auto v = buildVless(out, path);
      if (!v) return v.error();
      p.vless = std::move(*v);
    } else if (out.protocol == "freedom") {
      p.kind = OutboundPlan::Kind::Freedom;
    } else {
      return refuse(path + ".protocol", out.protocol,
                    "is not supported (only \"vless\" and \"freedom\")");
    }
    plans.push_back(std::move(p));
  }
  return plans;
}

}  // namespace orlinq::proxy::detail
