// HTTP Host and TLS server name sniffing.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "proxy/sniff.h"

namespace orlinq::proxy {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host", "host:port", "[v6]:port" -> the host.
std::string_view withoutPort(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    return end == std::string_view::npos ? std::string_view{} : h.substr(1, end - 1);
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

// Reads big-endian numbers and slices, failing softly past the end.
struct Reader {
  std::span<const uint8_t> d;
  bool short_ = false;
  uint32_t n(size_t bytes) {
    if (d.size() < bytes) {
      short_ = true;
      d = {};
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | d[i];
    d = d.subspan(bytes);
    return v;
  }
  std::span<const uint8_t> take(size_t bytes) {
    if (d.size() < bytes) {
      short_ = true;
      d = {};
      return {};
    }
    auto s = d.subspan(0, bytes);
    d = d.subspan(bytes);
    return s;
  }
};

}  // namespace

Sniffed sniffHttp(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::string_view kMethods[] = {"GET ",  "POST ",    "HEAD ",    "PUT ",
                                                  "DELETE ", "OPTIONS ", "CONNECT ", "PATCH ",
                                                  "TRACE "};
  bool method = false, prefix = false;
  for (auto m : kMethods) {
    if (text.starts_with(m)) method = true;
    if (text.size() < m.size() && m.starts_with(text)) prefix = true;
  }
  if (!method) return prefix ? Sniffed::needMore() : Sniffed::no();
  size_t at = text.find("\r\n");
  if (at == std::string_view::npos) return Sniffed::needMore();
  if (text.substr(0, at).find(" HTTP/1.") == std::string_view::npos) return Sniffed::no();
  for (at += 2;;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return Sniffed::needMore();
    std::string_view line = text.substr(at, end - at);
    if (line.empty()) return Sniffed::no();  // headers over, no Host
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "host")) {
      std::string_view host = withoutPort(trim(line.substr(colon + 1)));
      if (host.empty()) return Sniffed::no();
      return Sniffed::found(std::string(host));
    }
    at = end + 2;
  }
}

Sniffed clientHelloServerName(std::span<const uint8_t> message) {
  Reader r{message};
  if (r.n(1) != 1) return r.short_ ? Sniffed::needMore() : Sniffed::no();  // ClientHello
  uint32_t length = r.n(3);
  if (r.short_) return Sniffed::needMore();
  if (r.d.size() < length) return Sniffed::needMore();
  Reader body{r.d.subspan(0, length)};
  body.n(2);                   // legacy version
  body.take(32);               // random
  body.take(body.n(1));        // session ID
  body.take(body.n(2));        // cipher suites
  body.take(body.n(1));        // compression methods
  Reader ext{body.take(body.n(2))};
  if (body.short_) return Sniffed::no();
  while (!ext.d.empty() && !ext.short_) {
    uint32_t type = ext.n(2);
    Reader data{ext.take(ext.n(2))};
    if (type != 0) continue;
    Reader list{data.take(data.n(2))};
    while (!list.d.empty() && !list.short_) {
      uint32_t nameType = list.n(1);
      auto name = list.take(list.n(2));
      if (nameType == 0 && !list.short_ && !name.empty())
        return Sniffed::found(std::string(name.begin(), name.end()));
    }
    return Sniffed::no();
  }
  return Sniffed::no();
}

Sniffed sniffTls(std::span<const uint8_t> data) {
  // The handshake messages, joined from the records they arrive in.
  std::vector<uint8_t> handshake;
  Reader r{data};
  while (!r.d.empty()) {
    uint32_t type = r.n(1);
    if (type != 22) return Sniffed::no();  // not a handshake record
    uint32_t major = r.n(1);
    r.n(1);
    uint32_t length = r.n(2);
    if (r.short_) return Sniffed::needMore();
    if (major != 3 || length == 0 || length > 16384 + 2048) return Sniffed::no();
    auto body = r.d.subspan(0, std::min<size_t>(length, r.d.size()));
    r.d = r.d.subspan(body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    Sniffed s = clientHelloServerName(handshake);
    if (s.state != Sniffed::State::NeedMore) return s;
  }
  return Sniffed::needMore();
}

}  // namespace orlinq::proxy
