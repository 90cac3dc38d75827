#include "awg/obfuscation.h"

#include "awg/messages.h"

namespace orlinq::awg {

Result<Obfuscation> obfuscationCheck(ObfuscationValues v, std::size_t maxDatagram) {
  const auto max = std::int64_t(maxDatagram);
  if (v.jc < 0) return Error("jc is negative");
  // Each initiation sends jc datagrams; AmneziaWG documents jc up to 128.
  if (v.jc > kMaxJunkCount) return Error("jc too large");
  if (v.jmin < 0 || v.jmax < 0) return Error("junk size is negative");
  if (v.s1 < 0 || v.s2 < 0) return Error("prefix size is negative");
  // One junk size only: widen the range so drawing from [jmin, jmax) is possible.
  if (v.jc > 0 && v.jmax == v.jmin) v.jmax = v.jmin + 1;
  if (v.jmax >= max) return Error("jmax too large");
  if (v.jmin > v.jmax) return Error("jmin above jmax");
  if (std::int64_t(kInitiationSize) + v.s1 >= max) return Error("s1 too large");
  if (std::int64_t(kResponseSize) + v.s2 >= max) return Error("s2 too large");
  if (std::int64_t(kInitiationSize) + v.s1 == std::int64_t(kResponseSize) + v.s2)
    return Error("initiation and response would have the same size");
  std::uint32_t* h[4] = {&v.h1, &v.h2, &v.h3, &v.h4};
  bool customHeader = false;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (*h[i] <= 4)
      *h[i] = i + 1;
    else
      customHeader = true;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (*h[i] == *h[j]) return Error("magic headers not distinct");
  Obfuscation o;
  o.v = v;
  o.enabled = v.jc || v.jmin || v.jmax || v.s1 || v.s2 || customHeader;
  return o;
}

Classified classify(const Obfuscation& o, std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < kMinDataSize) return {};
  const auto& v = o.v;
  std::size_t offset = 0;
  if (o.enabled) {
    struct Entry {
      std::size_t size;
      std::uint32_t type;
      std::size_t prefix;
    };
    const Entry table[] = {
        {kInitiationSize + std::size_t(v.s1), v.h1, std::size_t(v.s1)},
        {kResponseSize + std::size_t(v.s2), v.h2, std::size_t(v.s2)},
        {kCookieReplySize, v.h3, 0},
        {kMinDataSize, v.h4, 0},
    };
    bool known = false;
    for (const auto& e : table) {
      if (e.size != n) continue;
      known = true;
      if (get32(d.data() + e.prefix) == e.type) offset = e.prefix;
      break;
    }
    if (!known && get32(d.data()) != v.h4) return {};
  }
  const std::uint32_t type = get32(d.data() + offset);
  const std::size_t len = n - offset;
  if (type == v.h4) return {MessageKind::data, offset};
  if (type == v.h1 && len == kInitiationSize) return {MessageKind::initiation, offset};
  if (type == v.h2 && len == kResponseSize) return {MessageKind::response, offset};
  if (type == v.h3 && len == kCookieReplySize) return {MessageKind::cookieReply, offset};
  return {};
}

}  // namespace orlinq::awg
