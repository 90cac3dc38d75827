// Splitting TCP super-packets into segments: headers, sequence numbers,
// flags and both checksums of every segment, for IPv4 and IPv6.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tun/offload.h"

namespace orlinq::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t be16(const std::uint8_t* p) { return std::size_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A TCP packet with the given payload; flags PSH|FIN|CWR|ACK so their placement shows.
Bytes tcpPacket(bool v6, std::size_t payload) {
  const std::size_t ip = v6 ? 40 : 20, tcp = 32;  // TCP with 12 bytes of options
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = std::uint8_t((tcp + payload) >> 8);
    p[5] = std::uint8_t(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    p[8 + 15] = 1;
    p[24 + 15] = 2;
  } else {
    p[0] = 0x45;
    p[4] = 0x12;
    p[5] = 0x34;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0x1f, t[1] = 0x90, t[2] = 0xc0, t[3] = 0x01;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xfa, t[7] = 0x00;  // sequence number near wrap-around
  t[12] = 8 << 4;
  t[13] = 0x80 | 0x10 | 0x08 | 0x01;
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = std::uint8_t(i * 13 + 5);
  return p;
}

// True when the TCP checksum of a whole packet verifies against its pseudo header.
bool tcpChecksumOk(const std::uint8_t* p, std::size_t len, bool v6) {
  const std::size_t ip = v6 ? 40 : 20;
  std::uint8_t pseudo[40] = {};
  std::size_t n;
  if (v6) {
    std::memcpy(pseudo, p + 8, 32);
    pseudo[34] = std::uint8_t((len - ip) >> 8), pseudo[35] = std::uint8_t(len - ip), pseudo[39] = 6;
    n = 40;
  } else {
    std::memcpy(pseudo, p + 12, 8);
    pseudo[9] = 6, pseudo[10] = std::uint8_t((len - ip) >> 8), pseudo[11] = std::uint8_t(len - ip);
    n = 12;
  }
  return checksumFinish(checksumAdd(p + ip, len - ip, checksumAdd(pseudo, n))) == 0;
}

TEST(TcpSegmentation, SplitsIntoValidSegments) {
  for (bool v6 : {false, true}) {
    for (std::size_t payload : {1u, 1400u, 1401u, 5000u, 65000u}) {
      const Bytes in = tcpPacket(v6, payload);
      const std::size_t ip = v6 ? 40 : 20, hdrs = ip + 32, mss = 1400;
      OffloadInfo info;
      info.tcpSegmentation = true;
      info.segmentSize = mss;
      const std::size_t count = tcpSegmentCount(in.data(), in.size(), info);
      ASSERT_EQ(count, (payload + mss - 1) / mss);
      // Split in two calls to show that splitting resumes where it stopped.
      std::vector<Bytes> bufs(count, Bytes(2000));
      std::vector<Packet> out(count);
      for (std::size_t i = 0; i < count; ++i) out[i] = Packet{bufs[i].data(), 0, 2000};
      const std::size_t firstPart = count / 2;
      ASSERT_EQ(tcpSegment(in.data(), in.size(), info, 0, {out.data(), firstPart}), firstPart);
      ASSERT_EQ(tcpSegment(in.data(), in.size(), info, firstPart, {out.data() + firstPart, count - firstPart}),
                count - firstPart);
      Bytes joined;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = out[i].data;
        const std::size_t len = out[i].size;
        SCOPED_TRACE(::testing::Message() << (v6 ? "v6" : "v4") << " payload " << payload << " segment " << i);
        ASSERT_LE(len, hdrs + mss);
        if (v6) {
          EXPECT_EQ(be16(s + 4), len - 40);
        } else {
          EXPECT_EQ(be16(s + 2), len);
          EXPECT_EQ(be16(s + 4), (0x1234 + i) & 0xffff);
          EXPECT_EQ(checksumFinish(checksumAdd(s, 20)), 0);
        }
        EXPECT_EQ(be32(s + ip + 4), 0xfffffa00u + std::uint32_t(i * mss));
        const std::uint8_t flags = s[ip + 13];
        EXPECT_EQ(bool(flags & 0x80), i == 0);          // CWR first only
        EXPECT_EQ(bool(flags & 0x09), i + 1 == count);  // PSH, FIN last only
        EXPECT_TRUE(flags & 0x10);
        EXPECT_TRUE(tcpChecksumOk(s, len, v6));
        joined.insert(joined.end(), s + hdrs, s + len);
      }
      EXPECT_EQ(joined, Bytes(in.begin() + std::ptrdiff_t(hdrs), in.end()));
    }
  }
}

TEST(Checksum, APartialChecksumLeftForTheDeviceCompletesToAValidOne) {
  for (bool v6 : {false, true}) {
    for (std::size_t payload : {0u, 333u, 65000u}) {
      SCOPED_TRACE(::testing::Message() << (v6 ? "v6" : "v4") << " payload " << payload);
      Bytes p = tcpPacket(v6, payload);  // its checksum field empty
      OffloadInfo info;
      std::uint16_t headerLen = 0;
      ASSERT_TRUE(tcpPartialChecksum(p.data(), p.size(), info, headerLen));
      EXPECT_EQ(headerLen, (v6 ? 40 : 20) + 32);
      EXPECT_TRUE(info.needsChecksum);
      ASSERT_TRUE(checksumComplete(p.data(), p.size(), info));
      EXPECT_TRUE(tcpChecksumOk(p.data(), p.size(), v6));
    }
  }
  Bytes udp = tcpPacket(false, 100);
  udp[9] = 17;
  OffloadInfo info;
  std::uint16_t headerLen;
  EXPECT_FALSE(tcpPartialChecksum(udp.data(), udp.size(), info, headerLen));
}

TEST(Checksum, CompletesPartialChecksum) {
  // A whole packet with a correct checksum, then the field replaced by the
  // pseudo-header sum as a sender with checksum offload leaves it.
  Bytes p = tcpPacket(false, 333);
  OffloadInfo seg;
  seg.tcpSegmentation = true;
  seg.segmentSize = 2000;
  Bytes whole(p.size());
  Packet out{whole.data(), 0, whole.size()};
  ASSERT_EQ(tcpSegment(p.data(), p.size(), seg, 0, {&out, 1}), 1u);
  ASSERT_TRUE(tcpChecksumOk(whole.data(), whole.size(), false));
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, whole.data() + 12, 8);
  pseudo[9] = 6, pseudo[10] = std::uint8_t((whole.size() - 20) >> 8), pseudo[11] = std::uint8_t(whole.size() - 20);
  const std::uint16_t partial = std::uint16_t(~checksumFinish(checksumAdd(pseudo, 12)));
  std::memcpy(whole.data() + 36, &partial, 2);
  OffloadInfo info;
  info.needsChecksum = true;
  info.csumStart = 20;
  info.csumOffset = 16;
  ASSERT_TRUE(checksumComplete(whole.data(), whole.size(), info));
  EXPECT_TRUE(tcpChecksumOk(whole.data(), whole.size(), false));
  info.csumStart = std::uint16_t(whole.size());
  EXPECT_FALSE(checksumComplete(whole.data(), whole.size(), info));
}

}  // namespace
}  // namespace orlinq::tun

namespace orlinq::tun {
namespace {

// Segments of one super-packet, as a peer's device would have sent them.
struct Segments {
  std::vector<Bytes> bufs;
  std::vector<Packet> packets;
  Segments(const Bytes& super, std::size_t mss) {
    OffloadInfo info;
    info.tcpSegmentation = true;
    info.segmentSize = std::uint16_t(mss);
    const std::size_t n = tcpSegmentCount(super.data(), super.size(), info);
    bufs.assign(n, Bytes(2000));
    for (auto& b : bufs) packets.push_back(Packet{b.data(), 0, b.size()});
    tcpSegment(super.data(), super.size(), info, 0, packets);
  }
};

TEST(TcpCoalescing, JoinsWhatSegmentationSplit) {
  for (bool v6 : {false, true}) {
    const Bytes super = tcpPacket(v6, 9000);
    Segments s(super, 1400);
    // The fixture's flags carry CWR and FIN; make them plain ACKs, the last with PSH.
    const std::size_t ip = v6 ? 40 : 20;
    for (auto& p : s.packets) p.data[ip + 13] = 0x10;
    s.packets.back().data[ip + 13] = 0x18;
    ASSERT_EQ(tcpCoalesceCount(s.packets), s.packets.size());
    Bytes out(65536);
    OffloadInfo info;
    std::uint16_t headerLen = 0;
    const std::size_t len = tcpCoalesce(s.packets, s.packets.size(), out.data(), out.size(), info, headerLen);
    ASSERT_EQ(len, super.size());
    EXPECT_EQ(headerLen, ip + 32);
    EXPECT_EQ(info.segmentSize, 1400);
    EXPECT_TRUE(info.tcpSegmentation && info.needsChecksum);
    EXPECT_EQ(Bytes(out.begin() + headerLen, out.begin() + std::ptrdiff_t(len)), Bytes(super.begin() + headerLen, super.end()));
    EXPECT_EQ(out[ip + 13], 0x18);
    // Completing the partial checksum gives a valid packet.
    ASSERT_TRUE(checksumComplete(out.data(), len, info));
    EXPECT_TRUE(tcpChecksumOk(out.data(), len, v6));
    if (!v6) {
      EXPECT_EQ(checksumFinish(checksumAdd(out.data(), 20)), 0);
    }
  }
}

TEST(TcpCoalescing, StopsWhereSegmentsDoNotFollow) {
  struct Case {
    const char* name;
    void (*change)(std::vector<Packet>&);  // applied to 5 segments of 1400 bytes
    std::size_t count;                     // how many coalesce from the first
  };
  const Case cases[] = {
      {"all follow", [](std::vector<Packet>&) {}, 5},
      {"other port", [](std::vector<Packet>& p) { p[2].data[20] ^= 1; }, 2},
      {"sequence gap", [](std::vector<Packet>& p) { p[3].data[27] += 1; }, 3},
      {"push ends the run", [](std::vector<Packet>& p) { p[1].data[33] = 0x18; }, 2},
      {"SYN never joins", [](std::vector<Packet>& p) { p[0].data[33] = 0x12; }, 1},
      {"other ack number", [](std::vector<Packet>& p) { p[4].data[31] ^= 1; }, 4},
      {"other options", [](std::vector<Packet>& p) { p[1].data[45] ^= 1; }, 1},
      {"shorter middle ends the run", [](std::vector<Packet>& p) { p[1].size -= 100; p[1].data[3] -= 100; }, 2},
  };
  for (const auto& c : cases) {
    Segments s(tcpPacket(false, 7000), 1400);
    for (auto& p : s.packets) p.data[33] = 0x10;
    c.change(s.packets);
    EXPECT_EQ(tcpCoalesceCount(s.packets), c.count) << c.name;
  }
}

}  // namespace
}  // namespace orlinq::tun
