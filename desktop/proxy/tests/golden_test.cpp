// The documents the service writes (byte for byte as its own tests fix
// them) read and build into the plan they describe.
#include <gtest/gtest.h>

#include <string>

#include "proxy/plan.h"
#include "proxy/tests/test_documents.h"

namespace orlinq::proxy {
namespace {

// Takes two complete JSON documents through readConfig and then build, and compares the resulting
// plan with the text field by field. Both documents start from one shared head that ends in a
// comma, so each goes on with its own members and closes the object itself. The head has to stay
// defined above them, since strings at namespace scope are initialized in order of definition. One
// document builds as it stands; the other parses, is refused by build for its key, and builds once
// the key is replaced.
const std::string kDocHead =
    R"({"dns":{"servers":["1.1.1.1"]},)"
    R"("inbounds":[{"protocol":"tun",)"
    R"("settings":{"autoOutboundsInterface":"auto","autoSystemRoutingTable":["0.0.0.0/0","::/0"],)"
    R"("autoSystemWfpBlockLeak":["dns"],"dns":["1.1.1.1"],"gateway":["169.254.10.1/30"],)"
    R"("mtu":1400,"name":"Orlinq"},)"
    R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},)"
    R"("tag":"tun"}],)"
    R"("log":{"access":"none","loglevel":"warning"},)";

// REALITY over TCP with Vision, no local prefixes. Its key is a placeholder
// of the service's tests, not a key.
const std::string kRealityDoc =
    kDocHead +
    R"("outbounds":[{"protocol":"vless",)"
    R"("settings":{"address":"203.0.113.10","encryption":"none",)"
    R"("flow":"xtls-rprx-vision","id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60","port":443},)"
    R"("streamSettings":{"network":"tcp",)"
    R"("realitySettings":{"fingerprint":"chrome","publicKey":"abcDEF_-123",)"
    R"("serverName":"www.example.com","shortId":"6ba85179e30d4fc2","spiderX":"/"},)"
    R"("security":"reality"},"tag":"proxy"}]})";

// TLS and WebSocket to an IPv6 server, with local prefixes of both families.
const std::string kTlsWsDoc =
    kDocHead +
    R"("outbounds":[{"protocol":"vless",)"
    R"("settings":{"address":"2001:db8::10","encryption":"none","id":"x\u2028y",)"
    R"("level":0,"port":443},)"
    R"("streamSettings":{"network":"ws","security":"tls",)"
    R"("tlsSettings":{"alpn":["h2","http/1.1"],"fingerprint":"edge",)"
    R"("serverName":"cdn.example.com"},)"
    R"("wsSettings":{"host":"cdn.example.com","path":"/ws?a=1\u0026b=\u003c2\u003e"}},)"
    R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}],)"
    R"("routing":{"domainStrategy":"AsIs","rules":[{)"
    R"("ip":["10.0.0.0/8","192.168.0.0/16","fc00::/7","fe80::/10"],)"
    R"("outboundTag":"direct","type":"field"}]}})";

// Keeps the order of the prefixes, so comparing the result checks order and count as well as
// values, and a failure prints readable text.
std::vector<std::string> texts(const std::vector<IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.str());
  return out;
}

TEST(GoldenDocuments, TlsAndWebSocketBuild) {
  auto config = readConfig(kTlsWsDoc);
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan.ok()) << plan.error().text();

  ASSERT_TRUE(plan->tun);
  const TunPlan& tun = *plan->tun;
  EXPECT_EQ(tun.name, "Orlinq");
  EXPECT_EQ(tun.mtu, 1400u);
  EXPECT_EQ(texts(tun.addresses), std::vector<std::string>{"169.254.10.1/30"});
  EXPECT_EQ(texts(tun.routes), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(tun.autoOutboundsInterface);
  // Comes from the list ["dns"] under autoSystemWfpBlockLeak, which the plan reduces to a flag.
  EXPECT_TRUE(tun.blockDnsLeak);
  ASSERT_EQ(tun.dns.size(), 1u);
  EXPECT_EQ(tun.dns[0].str(), "1.1.1.1");
  EXPECT_TRUE(tun.sniff && tun.sniffRouteOnly && tun.sniffHttp && tun.sniffTls && tun.sniffQuic);

  // Asserted, not just expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(plan->outbounds.size(), 2u);
  const OutboundPlan& proxy = plan->outbounds[0];
  EXPECT_EQ(proxy.tag, "proxy");
  ASSERT_EQ(proxy.kind, OutboundPlan::Kind::Vless);
  EXPECT_EQ(proxy.vless.address.str(), "2001:db8::10");
  EXPECT_EQ(proxy.vless.port, 443);
  EXPECT_EQ(proxy.vless.transport, Transport::WebSocket);
  EXPECT_EQ(proxy.vless.ws.path, "/ws?a=1&b=<2>");
  EXPECT_EQ(proxy.vless.ws.host, "cdn.example.com");
  EXPECT_EQ(proxy.vless.security, Security::Tls);
  EXPECT_EQ(proxy.vless.tls.serverName, "cdn.example.com");
  EXPECT_EQ(proxy.vless.tls.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // The document has no "flow" member, and its absence reads as None.
  EXPECT_EQ(proxy.vless.flow, Flow::None);
  EXPECT_EQ(plan->outbounds[1].kind, OutboundPlan::Kind::Freedom);

  ASSERT_EQ(plan->rules.size(), 1u);
  // The rule names its outbound by tag; the plan holds a position instead, so "direct" becomes 1,
  // the second outbound.
  EXPECT_EQ(plan->rules[0].outbound, 1u);
  EXPECT_EQ(texts(plan->rules[0].ip),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "fc00::/7", "fe80::/10"}));
}

// Reading accepts the key as plain text and only build decodes it: eleven base64url characters
// carry 66 bits, far short of 32 bytes.
TEST(GoldenDocuments, RealityReadsAndItsPlaceholderKeyIsRefused) {
  auto config = readConfig(kRealityDoc);
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto plan = build(*config);
  ASSERT_FALSE(plan.ok());
  // The whole message is compared, including the path with its array index, so rewording it in
  // build breaks this test.
  EXPECT_EQ(plan.error().text(),
            R"(outbounds[0].streamSettings.realitySettings.publicKey: "abcDEF_-123" is not a )"
            R"(32-byte X25519 key in base64url)");

  // The same document with a real key builds.
  std::string doc = kRealityDoc;
  // 11 is the length of "abcDEF_-123". If that text leaves the document, find returns npos and
  // replace throws std::out_of_range.
  doc.replace(doc.find("abcDEF_-123"), 11, testutil::kPublicKey);
  config = readConfig(doc);
  ASSERT_TRUE(config.ok()) << config.error().text();
  plan = build(*config);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_EQ(plan->outbounds.size(), 1u);
  // This document has no "routing" section, which gives an empty rule list and not an error.
  EXPECT_TRUE(plan->rules.empty());
  const VlessPlan& v = plan->outbounds[0].vless;
  EXPECT_EQ(v.address.str(), "203.0.113.10");
  EXPECT_EQ(v.flow, Flow::Vision);
  EXPECT_EQ(v.transport, Transport::Tcp);
  EXPECT_EQ(v.security, Security::Reality);
  EXPECT_EQ(v.reality.serverName, "www.example.com");
  // Checking the first and last of the 32 bytes shows a decoding that is shifted or cut short.
  EXPECT_EQ(v.reality.publicKey[0], 0);
  EXPECT_EQ(v.reality.publicKey[31], 31);
  // Each pair of hex digits gives one byte in reading order: "6ba8..." starts 0x6b, 0xa8.
  EXPECT_EQ(v.reality.shortId, (std::array<uint8_t, 8>{0x6b, 0xa8, 0x51, 0x79, 0xe3, 0x0d, 0x4f, 0xc2}));
  EXPECT_EQ(v.id[0], 0x0b);
  EXPECT_EQ(v.id[15], 0x60);
}

}  // namespace
}  // namespace orlinq::proxy
