#include "helper/engines/awg_config.h"

#include <array>

#include "common/wipe.h"

namespace orlinq {

namespace {

// The value of a standard Base64 character, or -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648 section 4 with "=" padding required. CR and LF anywhere are
// skipped; any other character outside the alphabet fails. Bits left over in
// the last character before the padding are not checked.
// `out` is reserved up front so it never moves while it fills.
bool decodeBase64(std::string_view text, std::string& out) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  WipeOnExit wipeCopy(s);
  if (s.size() % 4 != 0) return false;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only in the last group, in its last one or two places,
        // and nothing but padding after it.
        if (!last || j < 2) return false;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return false;
      v[j] = base64Value(c);
      if (v[j] < 0) return false;
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                          (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

// The obfuscation parameters, in the order the device text lists them.
constexpr std::array<const char*, 9> kParams = {"jc", "jmin", "jmax", "s1", "s2",
                                                "h1", "h2", "h3", "h4"};

}  // namespace

Result<std::string> hexKey(std::string_view key) {
  // Every copy of the key made here is wiped before it is freed.
  std::string raw;
  WipeOnExit wipeRaw(raw);
  if (!decodeBase64(key, raw) || raw.size() != 32) return Error("invalid key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

Result<std::string> awgUAPI(const AWGConfig& config, const IPAddr& server, uint16_t port) {
  auto priv = hexKey(config.privateKey);
  if (!priv) return priv.error();
  WipeOnExit wipeHex(*priv);
  auto pub = hexKey(config.serverKey);
  if (!pub) return pub.error();

  // Without the inner "awg" map every parameter is missing.
  if (!config.params) return Error("invalid connection settings");
  // The text holds the private key, so it is sized once and never moves
  // (a move would leave a copy of the key in freed memory), and a text that
  // is given up is wiped.
  size_t size = 512;
  for (const auto& [k, v] : *config.params) size += v.size() + 8;
  std::string text;
  text.reserve(size);
  WipeOnExit wipeText(text);
  text.append("private_key=").append(*priv).append("\n");
  for (const char* key : kParams) {
    auto it = config.params->find(key);
    if (it == config.params->end()) return Error("invalid connection settings");
    const std::string& value = it->second;
    // A value is written verbatim; it only must not break the key=value
    // line format.
    if (value.empty() || value.find_first_of("\r\n=") != std::string::npos) {
      return Error("invalid connection settings");
    }
    text.append(key).append("=").append(value).append("\n");
  }
  text += "public_key=" + *pub + "\n";

  // Always numeric; IPv6 in brackets, zone included, so the port stays apart.
  text += "endpoint=";
  if (server.is6()) text += '[';
  server.appendTo(text);
  if (server.is6()) text += ']';
  text += ':' + std::to_string(port) + "\n";

  text +=
      "persistent_keepalive_interval=25\n"
      "allowed_ip=0.0.0.0/0\n"
      "allowed_ip=::/0\n";
  wipeText.keep();
  return text;
}

}  // namespace orlinq
