// startXray from the request's outbound text to a running engine on a host
// in memory, and every way it fails.
#include "helper/engines/xray_tunnel.h"

#include <gtest/gtest.h>

#include "helper/engines/tests/fake_resolver.h"
#include "proxy/testing/fake_host.h"

namespace orlinq {
namespace {

using proxy::testutil::FakeHost;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string realityOutbound(const std::string& port = "443", const std::string& key = kKey,
                            const std::string& fingerprint = "chrome") {
  return R"({"protocol":"vless","settings":{"address":"vpn.example.com","port":)" + port +
         R"(,"id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60","encryption":"none",)"
         R"("flow":"xtls-rprx-vision"},"streamSettings":{"network":"tcp","security":"reality",)"
         R"("realitySettings":{"serverName":"www.example.com","fingerprint":")" + fingerprint + R"(",)"
         R"("publicKey":")" + key + R"(","shortId":"6ba8"}}})";
}

// VLESS over plain TCP.
std::string plainOutbound() {
  return R"({"protocol":"vless","settings":{"address":"vpn.example.com","port":443,)"
         R"("id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60","encryption":"none"},)"
         R"("streamSettings":{"network":"tcp","security":"none"}})";
}

std::string visionOverTls() {
  return R"({"protocol":"vless","settings":{"address":"vpn.example.com","port":443,)"
         R"("id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60","encryption":"none","flow":"xtls-rprx-vision"},)"
         R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"www.example.com"}}})";
}

struct Start {
  testutil::FakeResolver resolver;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  FakeHost::State before = host->state;

  Start() { resolver.answer = std::vector<IPAddr>{testutil::ip("203.0.113.10")}; }

  TunnelResult run(const std::string& outbound, const PrefixList& prefixes = {}) {
    return startXray(outbound, prefixes, XrayDeps{resolver.fn(), host});
  }
};

TEST(StartXray, EachFailureAndWhatItLeaves) {
  struct Case {
    std::string outbound;
    std::string error;
    int failAt = 0;             // the host call made to fail
    bool hostless = false;      // no host network at all
    bool resolverFails = false;
    bool hostAsked = false;     // the failure comes after host calls
  } cases[] = {
      {"", "invalid connection settings"},
      {R"({"protocol":"vmess"})", "unsupported connection type"},
      {realityOutbound(), "Name or service not known", 0, false, true},
      // Passes the whitelist, refused by the engine's reader.
      {realityOutbound("443.5"),
       "xray config: outbounds[0].settings.port: 443.5 is not a whole number from 0 to 65535"},
      // Refused by the engine's build.
      {realityOutbound("443", "abc"),
       R"(xray config: outbounds[0].streamSettings.realitySettings.publicKey: "abc" is not a )"
       R"(32-byte X25519 key in base64url)"},
      {realityOutbound("443", kKey, "safari"),
       R"(xray config: outbounds[0].streamSettings.realitySettings.fingerprint: "safari" is not )"
       R"(supported (only "chrome"))"},
      {R"({"protocol":"vless","settings":{"address":"192.0.2.1","port":443,"encryption":"none"}})",
       R"(xray config: outbounds[0].settings.id: missing, and "vless" needs it)"},
      {realityOutbound(), "xray: no host network", 0, true},
      // Start fails: at the route watch, at opening the adapter, at the
      // DNS filters, at the last step (the route that draws IPv6 in).
      {plainOutbound(), "xray: outbound interface: watch routes: fake failure", 1},
      {plainOutbound(), R"(xray: tun inbound: open tun "Orlinq": fake failure)", 3},
      {plainOutbound(), R"(xray: tun inbound: block dns outside tun "Orlinq": fake failure)", 4},
      {plainOutbound(), "xray: tun inbound: add route ::/0: fake failure", 10},
      // Vision over the system's TLS (no fingerprint) cannot switch
      // records: refused before the host is asked anything.
      {visionOverTls(),
       R"(xray config: outbounds[0].settings.flow: "xtls-rprx-vision" needs a browser "fingerprint" )"
       R"(with "tls" (the system's TLS cannot pass records through))"},
  };
  for (const auto& c : cases) {
    Start s;
    if (c.resolverFails) s.resolver.answer = Error("Name or service not known");
    if (c.hostless) s.host = nullptr;
    if (s.host) s.host->failAt = c.failAt;
    auto t = c.hostless ? startXray(c.outbound, {}, XrayDeps{s.resolver.fn(), nullptr})
                        : s.run(c.outbound);
    ASSERT_FALSE(t.ok()) << c.outbound;
    EXPECT_EQ(t.error().text(), c.error);
    if (s.host) {
      EXPECT_EQ(s.host->state, s.before) << c.error;  // nothing left behind
      if (c.failAt == 0 && !c.hostAsked) {
        EXPECT_EQ(s.host->calls, 0) << c.error;  // nothing even asked
      }
    }
  }
}

TEST(StartXray, RunsTheEngineUntilClose) {
  Start s;
  auto local = parsePrefix("10.0.0.0/8");
  auto t = s.run(plainOutbound(), PrefixList{*local});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ((*t)->iface(), "Orlinq");
  ASSERT_TRUE(s.host->state.ifaces.count("Orlinq"));
  EXPECT_EQ(s.host->state.ifaces.at("Orlinq").addresses, std::set<std::string>{"169.254.10.1/30"});
  EXPECT_EQ(s.resolver.asked, std::vector<std::string>{"vpn.example.com"});
  (*t)->close();
  EXPECT_EQ(s.host->state, s.before);
}

}  // namespace
}  // namespace orlinq
