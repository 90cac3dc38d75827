// The allowed-IPs table: longest prefix wins, per family, and peers can be removed.
#include <gtest/gtest.h>

#include "awg/allowed_ips.h"
#include "awg/ip.h"

namespace orlinq::awg {
namespace {

// As written, host bits included: the table clears them.
IPPrefix prefix(const char* text) { return *orlinq::parsePrefix(text); }
IpAddress addr(const char* text) { return *parseIp(text); }

TEST(AllowedIps, LongestPrefixMatch) {
  AllowedIps<int> t;
  t.insert(prefix("0.0.0.0/0"), 1);
  t.insert(prefix("10.0.0.0/8"), 2);
  t.insert(prefix("10.1.0.0/16"), 3);
  t.insert(prefix("10.1.2.3/32"), 4);
  t.insert(prefix("::/0"), 5);
  t.insert(prefix("fd00::/8"), 6);
  t.insert(prefix("fd00:1::/32"), 7);
  const std::pair<const char*, int> cases[] = {
      {"192.0.2.1", 1}, {"10.200.0.1", 2}, {"10.1.9.9", 3}, {"10.1.2.3", 4}, {"10.1.2.4", 3},
      {"2001:db8::1", 5}, {"fd12::1", 6}, {"fd00:1::9", 7}, {"fd00:2::9", 6},
  };
  for (const auto& [a, want] : cases) {
    IpAddress ip = addr(a);
    EXPECT_EQ(t.lookup(ip.b.data(), ip.v6), want) << a;
  }
}

TEST(AllowedIps, ReinsertMovesAndRemoveForgets) {
  AllowedIps<int> t;
  t.insert(prefix("10.0.0.0/24"), 1);
  t.insert(prefix("10.0.0.0/24"), 2);  // moves to peer 2
  t.insert(prefix("10.0.1.0/24"), 1);
  IpAddress a = addr("10.0.0.9"), b = addr("10.0.1.9");
  EXPECT_EQ(t.lookup(a.b.data(), false), 2);
  t.removeValue(1);
  EXPECT_EQ(t.lookup(b.b.data(), false), 0);
  EXPECT_EQ(t.prefixesOf(2), std::vector<IPPrefix>{prefix("10.0.0.0/24")});
}

TEST(AllowedIps, HostBitsAreClearedAndNoMatchIsEmpty) {
  AllowedIps<int> t;
  t.insert(prefix("192.168.7.77/24"), 9);
  EXPECT_EQ(t.prefixesOf(9).at(0).str(), "192.168.7.0/24");
  IpAddress outside = addr("192.168.8.1");
  EXPECT_EQ(t.lookup(outside.b.data(), false), 0);
  IpAddress v6 = addr("::1");
  EXPECT_EQ(t.lookup(v6.b.data(), true), 0);
}

TEST(IpText, RoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"},
      {"[2001:db8:0:0:1:0:0:1]:9", "[2001:db8::1:0:0:1]:9"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"[fe80::1%3]:7", "[fe80::1%3]:7"},
  };
  for (const auto& [in, out] : cases) {
    auto e = parseEndpoint(in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e->str(), out);
  }
  for (const char* bad : {"1.2.3.4", "1.2.3:5", "01.2.3.4:5", "[1.2.3.4]:5", "::1:5", "1.2.3.4:0",
                          "1.2.3.4:65536", "[::1]", "host:80"})
    EXPECT_FALSE(parseEndpoint(bad)) << bad;
}

}  // namespace
}  // namespace orlinq::awg
