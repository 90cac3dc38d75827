// Coalescing received TCP segments into super-packets for the kernel, the
// reverse of the segmentation in offload.cpp: one write instead of dozens.
#include <cstring>

#include "tun/offload.h"

namespace orlinq::tun {
namespace {

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;

struct Segment {
  const std::uint8_t* p;
  std::size_t len, ipLen, tcpLen, payload;
  bool v6;
  std::uint32_t seq() const {
    const std::uint8_t* t = p + ipLen;
    return std::uint32_t(t[4]) << 24 | std::uint32_t(t[5]) << 16 | std::uint32_t(t[6]) << 8 | t[7];
  }
  std::uint8_t flags() const { return p[ipLen + 13]; }
};

// A TCP segment that may take part in coalescing.
bool parse(const Packet& pk, Segment& s) {
  const std::uint8_t* p = pk.data;
  s.p = p;
  s.len = pk.size;
  if (s.len < 40) return false;
  if ((p[0] >> 4) == 4) {
    s.v6 = false;
    s.ipLen = 20;
    // No IP options, not a fragment, TCP.
    if (p[0] != 0x45 || p[9] != 6 || (p[6] & 0x3f) || p[7]) return false;
    if ((std::size_t(p[2]) << 8 | p[3]) != s.len) return false;
  } else if ((p[0] >> 4) == 6) {
    s.v6 = true;
    s.ipLen = 40;
    if (s.len < 60 || p[6] != 6 || (std::size_t(p[4]) << 8 | p[5]) != s.len - 40) return false;
  } else {
    return false;
  }
  s.tcpLen = std::size_t(p[s.ipLen + 12] >> 4) * 4;
  if (s.tcpLen < 20 || s.ipLen + s.tcpLen > s.len) return false;
  s.payload = s.len - s.ipLen - s.tcpLen;
  const std::uint8_t f = s.flags();
  return s.payload > 0 && (f == kAck || f == (kAck | kPsh));
}

// Same flow and same everything but length, id, checksums and sequence number.
bool sameFlow(const Segment& a, const Segment& b) {
  if (a.v6 != b.v6 || a.tcpLen != b.tcpLen) return false;
  if (a.v6) {
    // Version, class, flow label; hop limit; addresses.
    if (std::memcmp(a.p, b.p, 4) || a.p[7] != b.p[7] || std::memcmp(a.p + 8, b.p + 8, 32)) return false;
  } else {
    // TOS; flags (DF); TTL and protocol; addresses.
    if (a.p[1] != b.p[1] || a.p[6] != b.p[6] || a.p[8] != b.p[8] || std::memcmp(a.p + 12, b.p + 12, 8))
      return false;
  }
  const std::uint8_t* ta = a.p + a.ipLen;
  const std::uint8_t* tb = b.p + b.ipLen;
  // Ports; ack number; window; options.
  return !std::memcmp(ta, tb, 4) && !std::memcmp(ta + 8, tb + 8, 4) && !std::memcmp(ta + 14, tb + 14, 2) &&
         !std::memcmp(ta + 20, tb + 20, a.tcpLen - 20);
}

}  // namespace

std::size_t tcpCoalesceCount(std::span<const Packet> packets) {
  Segment first;
  if (packets.empty() || !parse(packets[0], first) || first.flags() != kAck) return 1;
  std::size_t total = first.len, count = 1;
  Segment prev = first;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    Segment s;
    if (!parse(packets[i], s) || !sameFlow(first, s) || s.seq() != prev.seq() + std::uint32_t(prev.payload) ||
        s.payload > first.payload || prev.payload != first.payload ||
        total + s.payload > 65535)
      break;
    total += s.payload;
    ++count;
    prev = s;
    if (s.flags() & kPsh || s.payload < first.payload) break;
  }
  return count;
}

std::size_t tcpCoalesce(std::span<const Packet> packets, std::size_t count, std::uint8_t* out,
                        std::size_t capacity, OffloadInfo& info, std::uint16_t& headerLen) {
  Segment first;
  if (!parse(packets[0], first)) return 0;
  const std::size_t headers = first.ipLen + first.tcpLen;
  std::size_t len = headers;
  for (std::size_t i = 0; i < count; ++i) len += packets[i].size - headers;
  if (len > capacity) return 0;
  std::memcpy(out, first.p, headers);
  std::size_t at = headers;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = packets[i].size - headers;
    std::memcpy(out + at, packets[i].data + headers, n);
    at += n;
  }
  out[first.ipLen + 13] = packets[count - 1].data[first.ipLen + 13];  // PSH of the last
  const std::size_t tcpTotal = len - first.ipLen;
  std::uint8_t pseudo[40] = {};
  std::size_t pseudoLen;
  if (first.v6) {
    out[4] = std::uint8_t((len - 40) >> 8);
    out[5] = std::uint8_t(len - 40);
    std::memcpy(pseudo, out + 8, 32);
    pseudo[34] = std::uint8_t(tcpTotal >> 8);
    pseudo[35] = std::uint8_t(tcpTotal);
    pseudo[39] = 6;
    pseudoLen = 40;
  } else {
    out[2] = std::uint8_t(len >> 8);
    out[3] = std::uint8_t(len);
    out[10] = out[11] = 0;
    const std::uint16_t c = checksumFinish(checksumAdd(out, 20));
    std::memcpy(out + 10, &c, 2);
    std::memcpy(pseudo, out + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = std::uint8_t(tcpTotal >> 8);
    pseudo[11] = std::uint8_t(tcpTotal);
    pseudoLen = 12;
  }
  // A partial checksum: the folded pseudo-header sum, not inverted.
  const std::uint16_t partial = std::uint16_t(~checksumFinish(checksumAdd(pseudo, pseudoLen)));
  std::memcpy(out + first.ipLen + 16, &partial, 2);
  info = OffloadInfo{};
  info.needsChecksum = true;
  info.csumStart = std::uint16_t(first.ipLen);
  info.csumOffset = 16;
  info.tcpSegmentation = count > 1;
  info.segmentSize = std::uint16_t(first.payload);
  headerLen = std::uint16_t(headers);
  return len;
}

}  // namespace orlinq::tun
