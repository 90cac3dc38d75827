// What the reader puts into the records: names by case folding, the last of
// repeated members, defaults for absent and null members.
#include <gtest/gtest.h>

#include "proxy/config.h"
#include "proxy/tests/test_documents.h"
#include "proxy/whole_number.h"

namespace orlinq::proxy {
namespace {

TEST(ReadConfig, FillsEveryRecordOfTheDocument) {
  auto c = readConfig(testutil::fullDocument());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->log.loglevel, "warning");
  EXPECT_EQ(c->log.access, "none");
  EXPECT_EQ(c->dns.servers, std::vector<std::string>{"1.1.1.1"});
  ASSERT_EQ(c->inbounds.size(), 1u);
  const InboundConfig& in = c->inbounds[0];
  EXPECT_EQ(in.tag, "tun");
  EXPECT_EQ(in.settings.name, "Orlinq");
  EXPECT_EQ(in.settings.mtu, 1400u);
  EXPECT_EQ(in.settings.gateway, std::vector<std::string>{"169.254.10.1/30"});
  EXPECT_EQ(in.settings.autoSystemRoutingTable, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(in.settings.autoOutboundsInterface, "auto");
  EXPECT_EQ(in.settings.autoSystemWfpBlockLeak, std::vector<std::string>{"dns"});
  EXPECT_TRUE(in.sniffing.enabled);
  EXPECT_TRUE(in.sniffing.routeOnly);
  EXPECT_EQ(in.sniffing.destOverride, (std::vector<std::string>{"http", "tls", "quic"}));
  ASSERT_EQ(c->outbounds.size(), 2u);
  const OutboundConfig& out = c->outbounds[0];
  ASSERT_TRUE(out.settings && out.streamSettings && out.streamSettings->realitySettings);
  EXPECT_EQ(out.settings->port, 443);
  EXPECT_EQ(out.settings->id, "0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60");
  EXPECT_EQ(out.settings->flow, "xtls-rprx-vision");
  EXPECT_EQ(out.streamSettings->realitySettings->shortId, "6ba85179e30d4fc2");
  EXPECT_FALSE(out.streamSettings->tlsSettings);
  EXPECT_FALSE(c->outbounds[1].settings);
  ASSERT_EQ(c->routing.rules.size(), 1u);
  EXPECT_EQ(c->routing.rules[0].ip, (std::vector<std::string>{"10.0.0.0/8", "fc00::/7"}));
  EXPECT_EQ(c->routing.rules[0].outboundTag, "direct");
}

TEST(ReadConfig, NamesExactFirstThenFoldedAndLastMemberWins) {
  auto c = readConfig(R"({"OUTBOUNDS":[{"TAG":"a","Settings":{"PORT":1e3,"Port":7}}],)"
                      R"("log":{"LogLevel":"error","loglevel":"info","LOGLEVEL":"debug"}})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_EQ(c->outbounds.size(), 1u);
  EXPECT_EQ(c->outbounds[0].tag, "a");
  EXPECT_EQ(c->outbounds[0].settings->port, 7);
  EXPECT_EQ(c->log.loglevel, "debug");
}

TEST(ReadConfig, NullKeepsTheDefault) {
  auto c = readConfig(R"({"log":null,"inbounds":[{"settings":{"mtu":null,"name":null,"dns":null}}],)"
                      R"("outbounds":[{"streamSettings":{"tlsSettings":null},"settings":{"port":null}}]})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->inbounds[0].settings.mtu, 0u);
  EXPECT_TRUE(c->inbounds[0].settings.name.empty());
  EXPECT_FALSE(c->outbounds[0].streamSettings->tlsSettings);
  EXPECT_FALSE(c->outbounds[0].settings->port);
}

TEST(WholeNumber, DecidedOnTheTextNotADouble) {
  struct Case {
    const char* raw;
    bool whole;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},          {"-0", true, 0},          {"-0.0e5", true, 0},
      {"65535", true, 65535},  {"6.5535e4", true, 65535}, {"655350e-1", true, 65535},
      {"1e3", true, 1000},     {"1000.000", true, 1000},  {"65536", false, 0},
      {"-1", false, 0},        {"0.5", false, 0},         {"1e-1", false, 0},
      {"65535.0000000000001", false, 0}, {"1e999999999999999999", false, 0},
      {"0e999999999999999999", true, 0}, {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parseWhole(c.raw, 65535, v), c.whole) << c.raw;
    if (c.whole) {
      EXPECT_EQ(v, c.value) << c.raw;
    }
  }
  uint64_t v = 0;
  EXPECT_TRUE(parseWhole("4294967295", 4294967295, v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_FALSE(parseWhole("4294967296", 4294967295, v));
}

}  // namespace
}  // namespace orlinq::proxy
