#include "tun/offload.h"

#include <algorithm>
#include <cstring>

namespace orlinq::tun {
namespace {

struct Headers {
  bool v6;
  std::size_t ipLen, tcpLen;  // header lengths
};

bool parseHeaders(const std::uint8_t* p, std::size_t len, Headers& h) {
  if (len < 20) return false;
  if ((p[0] >> 4) == 4) {
    h.v6 = false;
    h.ipLen = std::size_t(p[0] & 15) * 4;
    if (h.ipLen < 20 || p[9] != 6) return false;
  } else if ((p[0] >> 4) == 6) {
    h.v6 = true;
    h.ipLen = 40;
    if (len < 40 || p[6] != 6) return false;  // no extension headers with TSO here
  } else {
    return false;
  }
  if (len < h.ipLen + 20) return false;
  h.tcpLen = std::size_t(p[h.ipLen + 12] >> 4) * 4;
  return h.tcpLen >= 20 && len >= h.ipLen + h.tcpLen;
}

void put16be(std::uint8_t* p, std::size_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// The running sum of a TCP packet's pseudo-header.
std::uint64_t pseudoHeaderSum(const std::uint8_t* seg, const Headers& h, std::size_t tcpTotal) {
  std::uint8_t pseudo[40] = {};
  std::size_t n;
  if (h.v6) {
    std::memcpy(pseudo, seg + 8, 32);
    pseudo[34] = std::uint8_t(tcpTotal >> 8);
    pseudo[35] = std::uint8_t(tcpTotal);
    pseudo[39] = 6;
    n = 40;
  } else {
    std::memcpy(pseudo, seg + 12, 8);
    pseudo[9] = 6;
    put16be(pseudo + 10, tcpTotal);
    n = 12;
  }
  return checksumAdd(pseudo, n);
}

// Fills in the TCP checksum of one finished segment.
void tcpChecksum(std::uint8_t* seg, const Headers& h, std::size_t segLen) {
  const std::size_t tcpTotal = segLen - h.ipLen;
  std::uint8_t* tcp = seg + h.ipLen;
  tcp[16] = tcp[17] = 0;
  const std::uint16_t c = checksumFinish(checksumAdd(tcp, tcpTotal, pseudoHeaderSum(seg, h, tcpTotal)));
  std::memcpy(tcp + 16, &c, 2);
}

}  // namespace

std::uint64_t checksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
  // 32-bit words into a 64-bit sum; odd tails padded with zero, as RFC 1071 allows.
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  std::uint8_t tail[4] = {};
  std::memcpy(tail, p, n);
  std::uint32_t w;
  std::memcpy(&w, tail, 4);
  return sum + w;
}

std::uint16_t checksumFinish(std::uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

bool checksumComplete(std::uint8_t* packet, std::size_t len, const OffloadInfo& info) {
  if (!info.needsChecksum) return true;
  const std::size_t at = std::size_t(info.csumStart) + info.csumOffset;
  if (info.csumStart >= len || at + 2 > len) return false;
  // The field holds the folded pseudo-header sum, so summing across it is right.
  const std::uint16_t c = checksumFinish(checksumAdd(packet + info.csumStart, len - info.csumStart));
  std::memcpy(packet + at, &c, 2);
  return true;
}

std::size_t tcpSegmentCount(const std::uint8_t* packet, std::size_t len, const OffloadInfo& info) {
  Headers h;
  if (!info.tcpSegmentation || info.segmentSize == 0 || !parseHeaders(packet, len, h)) return 1;
  const std::size_t payload = len - h.ipLen - h.tcpLen;
  return payload == 0 ? 1 : (payload + info.segmentSize - 1) / info.segmentSize;
}

std::size_t tcpSegment(const std::uint8_t* packet, std::size_t len, const OffloadInfo& info,
                       std::size_t first, std::span<Packet> out) {
  Headers h;
  if (!parseHeaders(packet, len, h) || info.segmentSize == 0) return 0;
  const std::size_t headers = h.ipLen + h.tcpLen;
  const std::size_t payload = len - headers;
  const std::size_t total = tcpSegmentCount(packet, len, info);
  const std::uint8_t* tcpIn = packet + h.ipLen;
  std::uint32_t seq0 = std::uint32_t(tcpIn[4]) << 24 | std::uint32_t(tcpIn[5]) << 16 |
                       std::uint32_t(tcpIn[6]) << 8 | tcpIn[7];
  const std::uint16_t id0 = std::uint16_t(packet[4] << 8 | packet[5]);
  std::size_t written = 0;
  for (std::size_t s = first; s < total && written < out.size(); ++s, ++written) {
    const std::size_t off = s * info.segmentSize;
    const std::size_t chunk = payload == 0 ? 0 : std::min<std::size_t>(info.segmentSize, payload - off);
    Packet& o = out[written];
    if (o.capacity < headers + chunk) return 0;
    std::uint8_t* seg = o.data;
    std::memcpy(seg, packet, headers);
    std::memcpy(seg + headers, packet + headers + off, chunk);
    const std::size_t segLen = headers + chunk;
    if (h.v6) {
      put16be(seg + 4, segLen - 40);
    } else {
      put16be(seg + 2, segLen);
      put16be(seg + 4, std::uint16_t(id0 + s));
      seg[10] = seg[11] = 0;
      const std::uint16_t c = checksumFinish(checksumAdd(seg, h.ipLen));
      std::memcpy(seg + 10, &c, 2);
    }
    std::uint8_t* tcp = seg + h.ipLen;
    const std::uint32_t seq = seq0 + std::uint32_t(off);
    tcp[4] = std::uint8_t(seq >> 24);
    tcp[5] = std::uint8_t(seq >> 16);
    tcp[6] = std::uint8_t(seq >> 8);
    tcp[7] = std::uint8_t(seq);
    // FIN and PSH belong to the last segment only, CWR to the first only.
    if (s + 1 < total) tcp[13] &= std::uint8_t(~0x09);
    if (s > 0) tcp[13] &= std::uint8_t(~0x80);
    tcpChecksum(seg, h, segLen);
    o.size = segLen;
  }
  return written;
}

bool tcpPartialChecksum(std::uint8_t* packet, std::size_t len, OffloadInfo& info, std::uint16_t& headerLen) {
  Headers h;
  if (!parseHeaders(packet, len, h) || len > 0xffff) return false;
  // The folded pseudo-header sum, not inverted: what offload adds the
  // segment's bytes to.
  const std::uint16_t partial = std::uint16_t(~checksumFinish(pseudoHeaderSum(packet, h, len - h.ipLen)));
  std::memcpy(packet + h.ipLen + 16, &partial, 2);
  info = OffloadInfo{};
  info.needsChecksum = true;
  info.csumStart = std::uint16_t(h.ipLen);
  info.csumOffset = 16;
  headerLen = std::uint16_t(h.ipLen + h.tcpLen);
  return true;
}

}  // namespace orlinq::tun
