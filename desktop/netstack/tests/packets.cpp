/*
 * Writes TCP and UDP packets byte by byte in network order and reads them back. tcpPacket() and
 * udpPacket() lay out a transport header with an empty checksum and the payload; wrap() then fills
 * in the sum and puts the IP header in front, and fragments() cuts such a finished packet. In the
 * other direction parse() checks lengths and sums with the same arithmetic, so a TCP packet left
 * without its sum goes through withTcpChecksum() first. The checks are gtest EXPECTs, which record
 * a failure and let the function run on.
 */
#include "packets.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace orlinq::netstack::testing {
namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v >> 16));
  put16(b, at + 2, uint16_t(v));
}
uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// Carries stay unfolded in the upper half, so pieces can be chained through `acc`. An odd last
// byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the last
// piece of a chain may therefore have an odd length.
uint32_t sum(std::span<const uint8_t> b, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) acc += get16(b, i);
  if (b.size() % 2) acc += uint32_t(b.back()) << 8;
  return acc;
}
// Data that includes its own correct checksum adds up to 0xffff, whose complement is 0; parse()
// relies on that.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

// The transport checksum over the pseudo-header and `l4`.
uint16_t transportSum(const IPAddr& src, const IPAddr& dst, uint8_t proto,
                      std::span<const uint8_t> l4) {
  uint32_t acc = sum({src.bytes(), src.size()}) + sum({dst.bytes(), dst.size()});
  acc += proto + uint32_t(l4.size());
  return fold(sum(l4, acc));
}

// The IP header in front of `l4`, with the transport checksum at `sumAt`.
std::vector<uint8_t> wrap(const Endpoint& from, const Endpoint& to, uint8_t proto,
                          std::vector<uint8_t> l4, size_t sumAt) {
  // The sum covers its own field, which must still be zero here.
  put16(l4, sumAt, transportSum(from.addr, to.addr, proto, l4));
  std::vector<uint8_t> p;
  if (from.addr.is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, uint16_t(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    std::copy_n(from.addr.bytes(), 4, p.begin() + 12);
    std::copy_n(to.addr.bytes(), 4, p.begin() + 16);
    // Last of the header fields, since it covers all the others.
    put16(p, 10, fold(sum({p.data(), 20})));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // Unlike IPv4's total length, this leaves out the 40-byte header.
    put16(p, 4, uint16_t(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::copy_n(from.addr.bytes(), 16, p.begin() + 8);
    std::copy_n(to.addr.bytes(), 16, p.begin() + 24);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

}  // namespace

std::vector<uint8_t> tcpPacket(const Segment& s) {
  std::vector<uint8_t> l4(20, 0);
  put16(l4, 0, s.from.port);
  put16(l4, 2, s.to.port);
  put32(l4, 4, s.seq);
  put32(l4, 8, s.ack);
  std::vector<uint8_t> options = s.options;
  options.resize((options.size() + 3) / 4 * 4, 0);
  l4.insert(l4.end(), options.begin(), options.end());
  // The header length in 4-byte words, in the high four bits: 8 option bytes give 5 + 2 = 7,
  // stored as 0x70. Four bits end at 15 words, so options may take at most 40 bytes.
  l4[12] = uint8_t((5 + options.size() / 4) << 4);
  l4[13] = s.flags;
  put16(l4, 14, s.window);
  l4.insert(l4.end(), s.payload.begin(), s.payload.end());
  return wrap(s.from, s.to, 6, std::move(l4), 16);
}

std::vector<uint8_t> udpPacket(const Endpoint& from, const Endpoint& to,
                               std::span<const uint8_t> payload) {
  std::vector<uint8_t> l4(8, 0);
  put16(l4, 0, from.port);
  put16(l4, 2, to.port);
  put16(l4, 4, uint16_t(8 + payload.size()));
  l4.insert(l4.end(), payload.begin(), payload.end());
  return wrap(from, to, 17, std::move(l4), 6);
}

std::vector<std::vector<uint8_t>> fragments(std::span<const uint8_t> packet, size_t size,
                                            uint32_t id) {
  const bool v4 = packet[0] >> 4 == 4;
  const size_t hl = v4 ? 20 : 40;
  auto body = packet.subspan(hl);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < body.size(); at += size) {
    const size_t n = std::min(size, body.size() - at);
    const bool more = at + n < body.size();
    std::vector<uint8_t> f(packet.begin(), packet.begin() + hl);
    if (v4) {
      put16(f, 2, uint16_t(hl + n));
      put16(f, 4, uint16_t(id));
      // The offset counts 8-byte units below the more-fragments bit: byte 1232 is stored as 154.
      put16(f, 6, uint16_t((more ? 0x2000 : 0) | at / 8));
      // The copied header still holds the whole packet's sum, which must not enter the new one.
      put16(f, 10, 0);
      put16(f, 10, fold(sum({f.data(), hl})));
    } else {
      std::vector<uint8_t> frag(8, 0);
      frag[0] = packet[6];  // the next header moves into the fragment header
      // The offset field starts at bit 3, so a byte offset that is a multiple of 8 is already in
      // place and leaves bit 0 for the more-fragments flag.
      put16(frag, 2, uint16_t(at | (more ? 1 : 0)));
      put32(frag, 4, id);
      f[6] = 44;
      put16(f, 4, uint16_t(8 + n));
      f.insert(f.end(), frag.begin(), frag.end());
    }
    f.insert(f.end(), body.begin() + at, body.begin() + at + n);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> withTcpChecksum(std::span<const uint8_t> p) {
  std::vector<uint8_t> out(p.begin(), p.end());
  bool v4 = p[0] >> 4 == 4;
  size_t hl = v4 ? (p[0] & 15) * 4 : 40;
  EXPECT_EQ(v4 ? p[9] : p[6], 6) << "not TCP";
  EXPECT_EQ(get16(p, hl + 16), 0) << "a checksum where none was to be";
  IPAddr src = IPAddr::fromBytes(&p[v4 ? 12 : 8], v4 ? 4 : 16);
  IPAddr dst = IPAddr::fromBytes(&p[v4 ? 16 : 24], v4 ? 4 : 16);
  put16(out, hl + 16, transportSum(src, dst, 6, p.subspan(hl)));
  return out;
}

Parsed parse(std::span<const uint8_t> p) {
  Parsed out;
  EXPECT_GE(p.size(), 20u);
  bool v4 = p[0] >> 4 == 4;
  size_t hl = v4 ? (p[0] & 15) * 4 : 40;
  uint8_t proto = v4 ? p[9] : p[6];
  IPAddr src = IPAddr::fromBytes(&p[v4 ? 12 : 8], v4 ? 4 : 16);
  IPAddr dst = IPAddr::fromBytes(&p[v4 ? 16 : 24], v4 ? 4 : 16);
  size_t total = v4 ? get16(p, 2) : 40 + get16(p, 4);
  EXPECT_EQ(total, p.size());
  if (v4) {
    EXPECT_EQ(fold(sum(p.subspan(0, hl))), 0) << "IPv4 header checksum";
  }
  auto l4 = p.subspan(hl);
  // A UDP packet sent without a checksum fails here too.
  EXPECT_EQ(transportSum(src, dst, proto, l4), 0) << "transport checksum";
  out.segment.from = {src, get16(l4, 0)};
  out.segment.to = {dst, get16(l4, 2)};
  if (proto == 6) {
    out.tcp = true;
    out.segment.seq = get32(l4, 4);
    out.segment.ack = get32(l4, 8);
    out.segment.flags = l4[13] & 0x3f;
    out.segment.window = get16(l4, 14);
    size_t off = (l4[12] >> 4) * 4;
    out.segment.payload.assign(l4.begin() + off, l4.end());
    out.segment.options.assign(l4.begin() + 20, l4.begin() + off);
  } else {
    EXPECT_EQ(proto, 17);
    out.segment.payload.assign(l4.begin() + 8, l4.end());
  }
  return out;
}

}  // namespace orlinq::netstack::testing
