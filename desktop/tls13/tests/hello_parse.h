// A ClientHello record taken apart: the fields and every extension's body,
// in the order sent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tls13/bytes.h"

namespace orlinq::tls13::testing::hello {

inline std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// Matches when both bytes are equal and each ends in nibble a: 0x1a1a passes, while 0x1a2a passes
// the mask but fails the byte comparison.
inline bool grease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Parsed {
  Bytes record;
  Bytes random, sessionId;
  std::vector<uint16_t> suites;
  Bytes compression;
  std::vector<uint16_t> order;
  std::map<uint16_t, Bytes> ext;
};

inline uint16_t u16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Needs one whole, well-formed record: a failed EXPECT is reported but does not stop the walk, and
// every later offset rests on the lengths read before it.
inline Parsed parse(const Bytes& wire) {
  Parsed p;
  p.record.assign(wire.begin(), wire.begin() + 5);
  ByteView h = ByteView(wire).subspan(5);
  EXPECT_EQ(h[0], 1);
  // The 24-bit length leaves out the handshake header's own 4 bytes.
  EXPECT_EQ(size_t(h[1] << 16 | h[2] << 8 | h[3]), h.size() - 4);
  size_t at = 4;
  EXPECT_EQ(u16(h, at), 0x0303);
  at += 2;
  p.random.assign(h.begin() + at, h.begin() + at + 32);
  at += 32;
  p.sessionId.assign(h.begin() + at + 1, h.begin() + at + 1 + h[at]);
  at += 1 + h[at];
  size_t n = u16(h, at);
  // n counts bytes, so 4 means two suites.
  for (size_t i = 0; i < n; i += 2) p.suites.push_back(u16(h, at + 2 + i));
  at += 2 + n;
  p.compression.assign(h.begin() + at + 1, h.begin() + at + 1 + h[at]);
  at += 1 + h[at];
  size_t end = at + 2 + u16(h, at);
  EXPECT_EQ(end, h.size());
  for (at += 2; at < end;) {
    uint16_t t = u16(h, at), l = u16(h, at + 2);
    p.order.push_back(t);
    // If a type is repeated, order keeps both entries but ext keeps only the last body.
    p.ext[t].assign(h.begin() + at + 4, h.begin() + at + 4 + l);
    at += 4 + l;
  }
  return p;
}

}  // namespace orlinq::tls13::testing::hello
