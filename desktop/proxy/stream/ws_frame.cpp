#include "proxy/stream/ws_frame.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace orlinq::proxy {
namespace {

std::string encode(std::span<const uint8_t> b, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (size_t rest = b.size() - i) {
    uint32_t v = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string base64(std::span<const uint8_t> b) {
  return encode(b, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64Url(std::span<const uint8_t> b) {
  return encode(b, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

WsPath splitEarlyData(std::string_view path) {
  size_t q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  WsPath out{std::string(path.substr(0, q)), 0};
  std::string kept;
  std::string_view query = path.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    bool isEd = false;
    if (param.substr(0, 3) == "ed=") {
      std::string_view v = param.substr(3);
      size_t n = 0;
      bool number = !v.empty() && v.size() <= 9 &&
                    std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (number) {
        for (char c : v) n = n * 10 + size_t(c - '0');
        out.earlyData = n;
        isEd = true;
      }
    }
    if (!isEd && !param.empty()) kept.append(kept.empty() ? "" : "&").append(param);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out.path += "?" + kept;
  return out;
}

std::string wsUpgradeRequest(std::string_view path, std::string_view host, std::string_view key,
                             std::string_view protocol) {
  std::string r;
  r.append("GET ").append(path.empty() ? "/" : path).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
  r.append("\r\nSec-WebSocket-Version: 13\r\n");
  if (!protocol.empty()) r.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n");
  r.append("\r\n");
  return r;
}

std::string wsAcceptFor(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return base64(digest);
}

Result<std::optional<size_t>> WsUpgradeReader::feed(std::span<const uint8_t> bytes) {
  size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t end = head_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head_.size() > kLimit) return Error("websocket upgrade: answer header too long");
    return std::optional<size_t>();
  }
  std::string_view head(head_.data(), end + 2);
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (status.substr(0, 5) != "HTTP/" || status.find(' ') == std::string_view::npos)
    return Error("websocket upgrade: not an HTTP answer");
  std::string_view code = trim(status.substr(status.find(' ') + 1));
  if (code.substr(0, 3) != "101") return Error("websocket upgrade: server answered " + std::string(code));
  bool upgrade = false, connection = false, accepted = false;
  for (size_t at = eol + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "upgrade") upgrade = lower(value) == "websocket";
    if (name == "connection") connection = lower(value).find("upgrade") != std::string::npos;
    if (name == "sec-websocket-accept") accepted = value == accept_;
  }
  if (!upgrade || !connection) return Error("websocket upgrade: answer without the upgrade headers");
  if (!accepted) return Error("websocket upgrade: wrong Sec-WebSocket-Accept");
  return std::optional<size_t>(end + 4 - before);
}

void appendWsFrame(std::vector<uint8_t>& out, WsOpcode op, std::span<const uint8_t> payload,
                   std::array<uint8_t, 4> mask) {
  size_t n = payload.size();
  out.push_back(static_cast<uint8_t>(0x80 | uint8_t(op)));
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.insert(out.end(), {0x80 | 126, uint8_t(n >> 8), uint8_t(n)});
  } else {
    out.push_back(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(uint64_t(n) >> s));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  size_t at = out.size();
  out.resize(at + n);
  uint8_t* dst = out.data() + at;
  const uint8_t* src = payload.data();
  // Eight bytes at a time, then the rest.
  uint64_t wide;
  uint8_t m8[8];
  for (int i = 0; i < 8; ++i) m8[i] = mask[i & 3];
  std::memcpy(&wide, m8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ mask[i & 3];
}

}  // namespace orlinq::proxy
