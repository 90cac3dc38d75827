// QUIC Initial server name sniffing: each Initial of the datagram opened,
// its CRYPTO frames put in place, and the ClientHello read once it is whole.
#include <algorithm>

#include "proxy/quic_initial.h"
#include "proxy/sniff.h"

namespace orlinq::proxy {

Sniffed QuicSniffer::feed(std::span<const uint8_t> datagram) {
  bool opened = false;
  while (!datagram.empty()) {
    QuicLongPacket p = readQuicLongPacket(datagram, keys_);
    if (p.size == 0) break;  // a short header, padding, or nothing we can read
    if (p.opened && takeFrames(p.frames)) opened = true;
    datagram = datagram.subspan(p.size);
  }
  if (tooLong_) return Sniffed::no();
  if (!gathered_) return opened ? Sniffed::needMore() : Sniffed::no();
  Sniffed s = clientHelloServerName(std::span(hello_).first(contiguous_));
  // A hello cut short by a gap waits for the missing bytes.
  if (s.state == Sniffed::State::NeedMore && contiguous_ >= kMaxHello) return Sniffed::no();
  return s;
}

bool QuicSniffer::takeFrames(std::span<const uint8_t> f) {
  struct Piece {
    uint64_t offset;
    std::span<const uint8_t> data;
  };
  std::vector<Piece> pieces;
  size_t at = 0;
  uint64_t v = 0, n = 0;
  auto varints = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!readQuicVarint(f, at, v)) return false;
    return true;
  };
  while (at < f.size()) {
    uint64_t type = 0;
    if (!readQuicVarint(f, at, type)) return false;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK: largest, delay, range count, first range, ranges
        if (!varints(2) || !readQuicVarint(f, at, n) || !varints(1)) return false;
        if (n > f.size()) return false;  // each range takes two bytes at least
        for (uint64_t i = 0; i < n; ++i)
          if (!varints(2)) return false;
        if (type == 0x03 && !varints(3)) return false;  // ECN counts
        break;
      }
      case 0x06: {  // CRYPTO: offset, length, data
        uint64_t offset = 0;
        if (!readQuicVarint(f, at, offset) || !readQuicVarint(f, at, n) || f.size() - at < n)
          return false;
        pieces.push_back({offset, f.subspan(at, n)});
        at += n;
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE: error, frame type, reason
        if (!varints(2) || !readQuicVarint(f, at, n) || f.size() - at < n) return false;
        at += n;
        break;
      default:
        return false;
    }
  }
  for (const Piece& p : pieces) put(p.offset, p.data);
  return true;
}

void QuicSniffer::put(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (offset >= kMaxHello || data.size() > kMaxHello - offset) {
    tooLong_ = true;
    return;
  }
  gathered_ = true;
  size_t end = offset + data.size();
  if (hello_.size() < end) {
    hello_.resize(end);
    received_.resize(end);
  }
  std::copy(data.begin(), data.end(), hello_.begin() + static_cast<ptrdiff_t>(offset));
  std::fill(received_.begin() + static_cast<ptrdiff_t>(offset), received_.begin() + static_cast<ptrdiff_t>(end), 1);
  while (contiguous_ < received_.size() && received_[contiguous_]) ++contiguous_;
}

Sniffed sniffQuic(std::span<const uint8_t> datagram) {
  QuicSniffer s;
  return s.feed(datagram);
}

}  // namespace orlinq::proxy
