#include "proxy/prefix_table.h"

#include <gtest/gtest.h>

#include <random>

namespace orlinq::proxy {
namespace {

IPPrefix P(const char* s) { return *parsePrefix(s); }
IPAddr A(const char* s) { return *parseIP(s); }

TEST(PrefixTable, LongestPrefixWins) {
  PrefixTable t({{P("10.0.0.0/8"), 1},
                 {P("10.1.0.0/16"), 2},
                 {P("10.1.2.0/24"), 3},
                 {P("10.1.2.3/32"), 4},
                 {P("0.0.0.0/0"), 0},
                 {P("192.168.0.0/16"), 5},
                 {P("192.168.0.0/16"), 9},  // a repeat keeps the first value
                 {P("255.255.255.0/24"), 6},
                 {P("2001:db8::/32"), 7},
                 {P("2001:db8:1::/48"), 8},
                 {P("ffff::/16"), 10}});
  struct Case {
    const char* addr;
    std::optional<uint32_t> want;
  } cases[] = {
      {"10.0.0.1", 1},     {"10.1.0.1", 2},         {"10.1.2.2", 3},
      {"10.1.2.3", 4},     {"10.1.2.4", 3},         {"10.1.3.0", 2},
      {"10.2.0.0", 1},     {"11.0.0.0", 0},         {"9.255.255.255", 0},
      {"192.168.7.7", 5},  {"255.255.255.255", 6},  {"255.255.254.255", 0},
      {"0.0.0.0", 0},      {"2001:db8::1", 7},      {"2001:db8:1::1", 8},
      {"2001:db8:2::", 7}, {"2001:db9::", std::nullopt}, {"::", std::nullopt},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 10},
      {"::ffff:10.1.2.3", 4},  // IPv4-mapped: looked up as IPv4
  };
  for (const Case& c : cases) EXPECT_EQ(t.lookup(A(c.addr)), c.want) << c.addr;
}

TEST(PrefixTable, EmptyMatchesNothing) {
  PrefixTable t(std::vector<std::pair<IPPrefix, uint32_t>>{});
  EXPECT_EQ(t.lookup(A("1.2.3.4")), std::nullopt);
  EXPECT_EQ(t.lookup(A("::1")), std::nullopt);
}

// Against a plain scan of every prefix, on random nested prefixes.
TEST(PrefixTable, AgreesWithAScan) {
  std::mt19937 rng(7);
  std::vector<std::pair<IPPrefix, uint32_t>> prefixes;
  for (uint32_t i = 0; i < 3000; ++i) {
    uint32_t a = rng() & 0x0fffffff;  // dense enough to nest often
    std::array<uint8_t, 4> b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    prefixes.push_back({IPPrefix{IPAddr::v4(b), int(4 + rng() % 29)}.masked(), i});
  }
  PrefixTable t(prefixes);
  auto scan = [&](uint32_t a) -> std::optional<uint32_t> {
    int best = -1;
    std::optional<uint32_t> v;
    for (const auto& [p, value] : prefixes) {
      uint32_t net = uint32_t(p.addr.bytes()[0]) << 24 | p.addr.bytes()[1] << 16 |
                     p.addr.bytes()[2] << 8 | p.addr.bytes()[3];
      uint32_t mask = p.bits == 0 ? 0 : ~uint32_t(0) << (32 - p.bits);
      if ((a & mask) == net && p.bits > best) best = p.bits, v = value;
    }
    return v;
  };
  for (int i = 0; i < 3000; ++i) {
    uint32_t a = rng() & 0x0fffffff;
    std::array<uint8_t, 4> b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    ASSERT_EQ(t.lookup(IPAddr::v4(b)), scan(a)) << IPAddr::v4(b).str();
  }
}

}  // namespace
}  // namespace orlinq::proxy
