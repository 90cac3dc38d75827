// The TUN offload path on any input.
// Round trip (first byte even): a TCP super-packet built from the input is
// split into segments; whatever run of them coalesces is joined, and splitting
// the joined packet must give back exactly those segments' bytes.
// Raw (first byte odd): the input as length-prefixed packets goes through
// coalescing, checksum completion and segmentation as they come; nothing may
// read or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tun/offload.h"

namespace {

using orlinq::tun::OffloadInfo;
using orlinq::tun::Packet;
using Bytes = std::vector<std::uint8_t>;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() { return n ? (--n, *p++) : 0; }
  std::uint16_t u16() { return std::uint16_t(byte() << 8 | byte()); }
};

std::vector<Packet> slots(std::vector<Bytes>& bufs, std::size_t count, std::size_t capacity) {
  bufs.assign(count, Bytes(capacity));
  std::vector<Packet> out;
  for (auto& b : bufs) out.push_back(Packet{b.data(), 0, b.size()});
  return out;
}

std::vector<Packet> split(const std::uint8_t* super, std::size_t len, const OffloadInfo& info,
                          std::vector<Bytes>& bufs) {
  // A segment holds at most the headers (up to 120 bytes) and segmentSize bytes.
  auto out = slots(bufs, orlinq::tun::tcpSegmentCount(super, len, info),
                   std::min<std::size_t>(len, 120 + std::size_t(info.segmentSize)));
  const std::size_t n = orlinq::tun::tcpSegment(super, len, info, 0, out);
  out.resize(n);
  return out;
}

void roundTrip(Input in) {
  const bool v6 = in.byte() & 2;
  OffloadInfo info;
  info.tcpSegmentation = true;
  info.segmentSize = std::uint16_t(in.u16() % 9000 + 1);
  const std::size_t ipLen = v6 ? 40 : 20, tcpLen = 20 + 4 * std::size_t(in.byte() % 11);
  Bytes super(ipLen + tcpLen);
  for (auto& b : super) b = in.byte();
  if (v6) {
    super[0] = 0x60;
    super[6] = 6;
  } else {
    super[0] = 0x45;
    super[6] = super[7] = 0;  // not a fragment
    super[9] = 6;
  }
  std::uint8_t* tcp = super.data() + ipLen;
  tcp[12] = std::uint8_t(tcpLen / 4 << 4);
  tcp[13] = 0x18;  // ACK, PSH
  const std::size_t payload = std::min<std::size_t>(in.n, 65535 - super.size());
  super.insert(super.end(), in.p, in.p + payload);
  if (!v6) super[2] = std::uint8_t(super.size() >> 8), super[3] = std::uint8_t(super.size());
  else super[4] = std::uint8_t((super.size() - 40) >> 8), super[5] = std::uint8_t(super.size() - 40);

  std::vector<Bytes> segBufs;
  const std::vector<Packet> segments = split(super.data(), super.size(), info, segBufs);
  if (segments.size() < 2) return;
  const std::size_t count = orlinq::tun::tcpCoalesceCount(segments);
  if (count < 2) return;
  Bytes joined(65536);
  OffloadInfo joinedInfo;
  std::uint16_t headerLen = 0;
  const std::size_t len = orlinq::tun::tcpCoalesce(segments, count, joined.data(), joined.size(), joinedInfo, headerLen);
  if (len == 0) __builtin_trap();
  if (!orlinq::tun::checksumComplete(joined.data(), len, joinedInfo)) __builtin_trap();
  std::vector<Bytes> againBufs;
  const std::vector<Packet> again = split(joined.data(), len, joinedInfo, againBufs);
  if (again.size() != count) __builtin_trap();
  for (std::size_t i = 0; i < count; ++i)
    if (again[i].size != segments[i].size || std::memcmp(again[i].data, segments[i].data, again[i].size) != 0)
      __builtin_trap();
}

void raw(Input in) {
  in.byte();
  OffloadInfo info;
  info.needsChecksum = in.byte() & 1;
  info.csumStart = in.u16();
  info.csumOffset = in.u16();
  info.tcpSegmentation = in.byte() & 1;
  info.segmentSize = in.u16();
  std::vector<Bytes> bufs;
  std::vector<Packet> packets;
  while (in.n > 0) {
    const std::size_t len = std::min<std::size_t>(in.u16() % 2048, in.n);
    bufs.emplace_back(in.p, in.p + len);  // exactly the packet: overreads show
    in.p += len, in.n -= len;
  }
  for (auto& b : bufs) packets.push_back(Packet{b.data(), b.size(), b.size()});
  if (!packets.empty()) {
    const std::size_t count = orlinq::tun::tcpCoalesceCount(packets);
    if (count == 0 || count > packets.size()) __builtin_trap();
    Bytes out(65536);
    OffloadInfo joined;
    std::uint16_t headerLen = 0;
    (void)orlinq::tun::tcpCoalesce(packets, count, out.data(), out.size(), joined, headerLen);
  }
  for (auto& b : bufs) {
    (void)orlinq::tun::checksumComplete(b.data(), b.size(), info);
    std::vector<Bytes> segBufs;
    auto out = slots(segBufs, std::min<std::size_t>(orlinq::tun::tcpSegmentCount(b.data(), b.size(), info), 64), 2048);
    (void)orlinq::tun::tcpSegment(b.data(), b.size(), info, 0, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data, size};
  if (data[0] & 1)
    raw(in);
  else
    roundTrip(in);
  return 0;
}
