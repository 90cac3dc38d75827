// Classification of received datagrams by size and header, with and without obfuscation.
#include <gtest/gtest.h>

#include <vector>

#include "awg/messages.h"
#include "awg/obfuscation.h"

namespace orlinq::awg {
namespace {

// A datagram of `size` bytes filled with 0xEE and `type` written at `at`.
std::vector<std::uint8_t> datagram(std::size_t size, std::uint32_t type, std::size_t at = 0) {
  std::vector<std::uint8_t> d(size, 0xEE);
  if (at + 4 <= size) put32(d.data() + at, type);
  return d;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  MessageKind kind;
  std::size_t offset;
};

TEST(Classify, PlainWireGuard) {
  const Obfuscation plain = *obfuscationCheck({});
  const Case cases[] = {
      {"initiation", datagram(148, 1), MessageKind::initiation, 0},
      {"response", datagram(92, 2), MessageKind::response, 0},
      {"cookie", datagram(64, 3), MessageKind::cookieReply, 0},
      {"keepalive", datagram(32, 4), MessageKind::data, 0},
      {"data", datagram(1452, 4), MessageKind::data, 0},
      {"initiation of wrong size", datagram(149, 1), MessageKind::drop, 0},
      {"unknown type", datagram(148, 5), MessageKind::drop, 0},
      {"too short", datagram(31, 4), MessageKind::drop, 0},
  };
  for (const auto& c : cases) {
    auto r = classify(plain, c.bytes);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.offset, c.offset) << c.name;
  }
}

TEST(Classify, Obfuscated) {
  const Obfuscation o = *obfuscationCheck({4, 40, 70, 15, 25, 1111, 2222, 3333, 4444});
  const Case cases[] = {
      {"initiation after s1", datagram(163, 1111, 15), MessageKind::initiation, 15},
      {"response after s2", datagram(117, 2222, 25), MessageKind::response, 25},
      {"cookie", datagram(64, 3333), MessageKind::cookieReply, 0},
      {"keepalive", datagram(32, 4444), MessageKind::data, 0},
      {"data of the initiation's size", datagram(163, 4444), MessageKind::data, 0},
      {"data of another size", datagram(1000, 4444), MessageKind::data, 0},
      {"plain initiation", datagram(148, 1), MessageKind::drop, 0},
      {"plain response", datagram(92, 2), MessageKind::drop, 0},
      {"plain data", datagram(1000, 4), MessageKind::drop, 0},
      {"plain keepalive", datagram(32, 4), MessageKind::drop, 0},
      {"initiation without prefix", datagram(148, 1111), MessageKind::drop, 0},
      {"junk", datagram(55, 0xEEEEEEEE), MessageKind::drop, 0},
      {"junk of the initiation's size", datagram(163, 0xEEEEEEEE), MessageKind::drop, 0},
  };
  for (const auto& c : cases) {
    auto r = classify(o, c.bytes);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.offset, c.offset) << c.name;
  }
}

}  // namespace
}  // namespace orlinq::awg
