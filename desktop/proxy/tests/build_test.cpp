// One table: documents and what reading and building them gives, the reason
// of the first refusal or "ok".
#include <gtest/gtest.h>

#include <string>

#include "proxy/plan.h"
#include "proxy/tests/test_documents.h"

namespace orlinq::proxy {
namespace {

using testutil::with;

std::string outcome(const std::string& doc) {
  auto config = readConfig(doc);
  if (!config) return config.error().text();
  auto plan = build(*config);
  if (!plan) return plan.error().text();
  return "ok";
}

TEST(ReadAndBuild, EachDocumentGetsItsReason) {
  const std::string deep(5000, '[');
  const std::string tooDeep(10001, '[');
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {testutil::fullDocument(), "ok"},
      // Not a document.
      {"", "invalid JSON at byte 0"},
      {R"({"log":)", "invalid JSON at byte 7"},
      {testutil::fullDocument() + "{}", "invalid JSON at byte " +
                                           std::to_string(testutil::fullDocument().size())},
      {"[]", "document: [] is not an object"},
      {"null", "document: null is not an object"},
      {"{}", "outbounds: at least one outbound is needed"},
      // Member names by case folding; members no setting takes are skipped.
      {with(R"("outbounds")", R"("OUTBOUNDS")"), "ok"},
      {with(R"("loglevel")", R"("logLevel")"), "ok"},
      {with(R"("outboundTag")", R"("OutboundTAG")"), "ok"},
      {with(R"("publicKey")", R"("public\u212Aey")"), "ok"},  // KELVIN SIGN folds to "k"
      {with(R"("log")", R"("extra":{"deep":[1,2,{"x":null}]},"log")"), "ok"},
      {with(R"("log")", R"("x":)" + deep + std::string(5000, ']') + R"(,"log")"), "ok"},
      {with(R"("log")", R"("x":)" + tooDeep), "invalid JSON at byte 10004"},
      {with(R"("tag":"tun")", R"("tag":"tun","listen":12,"port":"x")"), "ok"},
      // Numbers: whole, in range, any notation.
      {with(R"("port":443)", R"("port":1e3)"), "ok"},
      {with(R"("port":443)", R"("port":443.0)"), "ok"},
      {with(R"("port":443)", R"("port":443.5)"),
       "outbounds[0].settings.port: 443.5 is not a whole number from 0 to 65535"},
      {with(R"("port":443)", R"("port":65535.0000000000001)"),
       "outbounds[0].settings.port: 65535.0000000000001 is not a whole number from 0 to 65535"},
      {with(R"("port":443)", R"("port":65536)"),
       "outbounds[0].settings.port: 65536 is not a whole number from 0 to 65535"},
      {with(R"("port":443)", R"("port":-1)"),
       "outbounds[0].settings.port: -1 is not a whole number from 0 to 65535"},
      {with(R"("port":443)", R"("port":1e999)"),
       "outbounds[0].settings.port: 1e999 is not a whole number from 0 to 65535"},
      {with(R"("port":443)", R"("port":"443")"),
       R"(outbounds[0].settings.port: "443" is not a whole number from 0 to 65535)"},
      {with(R"("port":443)", R"("port":0)"), "outbounds[0].settings.port: 0 is not from 1 to 65535"},
      {with(R"("port":443)", R"("port":null)"),
       R"(outbounds[0].settings.port: missing, and "vless" needs it)"},
      {with(R"("mtu":1400)", R"("mtu":"1400")"),
       R"(inbounds[0].settings.mtu: "1400" is not a whole number from 0 to 4294967295)"},
      {with(R"("mtu":1400)", R"("mtu":1000)"), "inbounds[0].settings.mtu: 1000 is not from 1280 to 65535"},
      {with(R"("mtu":1400)", R"("mtu":-0)"), "ok"},  // 0: the default
      {with(R"("level":0)", R"("level":"7")"),
       R"(outbounds[0].settings.level: "7" is not a whole number from 0 to 4294967295)"},
      // Other types.
      {with(R"("enabled":true)", R"("enabled":"yes")"),
       R"(inbounds[0].sniffing.enabled: "yes" is not true or false)"},
      {with(R"(["169.254.10.1/30"])", R"("169.254.10.1/30")"),
       R"(inbounds[0].settings.gateway: "169.254.10.1/30" is not an array)"},
      {with(R"(["169.254.10.1/30"])", R"([null])"),
       "inbounds[0].settings.gateway[0]: null is not a string"},
      {with(R"({"servers":["1.1.1.1"]})", "[]"), "dns: [] is not an object"},
      {with(R"("id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("id":5)"),
       "outbounds[0].settings.id: 5 is not a string"},
      {with(R"("name":"Orlinq")", R"("name":")" + std::string(100, 'x') + "\""),
       R"(inbounds[0].settings.name: ")" + std::string(64, 'x') +
           R"("... is not an interface name (1 to 15 letters, digits, "-", "_" or "."))"},
      // Null for an object keeps its defaults; the build then says what is missing.
      {with(R"({"enabled":true,"routeOnly":true,"destOverride":["http","tls","quic"]})", "null"), "ok"},
      {with(R"({"servers":["1.1.1.1"]})", "null"), "ok"},
      {with(R"("settings":{"address")", R"("settings":null,"x":{"address")"),
       R"(outbounds[0].settings: missing, and "vless" needs it)"},
      {with(R"("realitySettings":{)", R"("realitySettings":null,"x":{)"),
       R"(outbounds[0].streamSettings.realitySettings: missing, and "reality" needs it)"},
      {with(R"("streamSettings":{)", R"("streamSettings":null,"x":{)"),
       R"(outbounds[0].settings.flow: "xtls-rprx-vision" needs TCP with "tls" or "reality")"},
      // Values the engine does not support.
      {with(R"("loglevel":"warning")", R"("loglevel":"verbose")"),
       R"(log.loglevel: "verbose" is not one of "debug", "info", "warning", "error" and "none")"},
      {with(R"("access":"none")", R"("access":"/var/log/access.log")"),
       R"(log.access: "/var/log/access.log" is not supported (only "none"))"},
      {with(R"("servers":["1.1.1.1"])", R"("servers":["dns.example"])"),
       R"(dns.servers[0]: "dns.example" is not an IP address)"},
      {with(R"("protocol":"tun")", R"("protocol":"socks")"),
       R"(inbounds[0].protocol: "socks" is not supported (only "tun"))"},
      {with(R"("inbounds":[)", R"("inbounds":[{"protocol":"tun","settings":{"name":"tun2"}},)"),
       "inbounds[1]: only one tun inbound is supported"},
      {with(R"("name":"Orlinq")", R"("name":"")"),
       R"(inbounds[0].settings.name: "" is not an interface name (1 to 15 letters, digits, "-", "_" or "."))"},
      {with(R"("169.254.10.1/30")", R"("169.254.10.1")"),
       R"(inbounds[0].settings.gateway[0]: "169.254.10.1" is not an IP prefix)"},
      {with(R"("::/0")", R"("::/129")"),
       R"(inbounds[0].settings.autoSystemRoutingTable[1]: "::/129" is not an IP prefix)"},
      {with(R"("autoOutboundsInterface":"auto")", R"("autoOutboundsInterface":"eth0")"),
       R"(inbounds[0].settings.autoOutboundsInterface: "eth0" is not supported (only "auto"))"},
      {with(R"("autoSystemWfpBlockLeak":["dns"])", R"("autoSystemWfpBlockLeak":["all"])"),
       R"(inbounds[0].settings.autoSystemWfpBlockLeak[0]: "all" is not supported (only "dns"))"},
      {with(R"("quic")", R"("fakedns")"),
       R"(inbounds[0].sniffing.destOverride[2]: "fakedns" is not supported (only "http", "tls" and "quic"))"},
      {with(R"("protocol":"vless")", R"("protocol":"vmess")"),
       R"(outbounds[0].protocol: "vmess" is not supported (only "vless" and "freedom"))"},
      {with(R"("protocol":"freedom")", R"("protocol":"blackhole")"),
       R"(outbounds[1].protocol: "blackhole" is not supported (only "vless" and "freedom"))"},
      {with(R"("tag":"direct")", R"("tag":"proxy")"),
       R"(outbounds[1].tag: "proxy" is the tag of an earlier outbound)"},
      {with(R"("address":"203.0.113.10")", R"("address":"vpn.example.com")"),
       R"(outbounds[0].settings.address: "vpn.example.com" is not an IP address)"},
      {with(R"("encryption":"none")", R"("encryption":"aes-128-gcm")"),
       R"(outbounds[0].settings.encryption: "aes-128-gcm" is not supported (only "none"))"},
      {with(R"("encryption":"none")", R"("encryption":"")"),
       R"(outbounds[0].settings.encryption: "" is not supported (only "none"))"},
      // User IDs: a UUID, or 1 to 30 bytes of text mapped to one.
      {with(R"("0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("example")"), "ok"},
      {with(R"("0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("0B3F6C1E-2D4A-4C8E-9F7A-1B2C3D4E5F60")"), "ok"},
      {with(R"("0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("")"),
       R"(outbounds[0].settings.id: "" is not a UUID or a text of 1 to 30 bytes)"},
      {with(R"("0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f6g")"),
       R"(outbounds[0].settings.id: "0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f6g" is not a UUID or a text of 1 to 30 bytes)"},
      {with(R"("id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60")", R"("id":null)"),
       R"(outbounds[0].settings.id: missing, and "vless" needs it)"},
      {with(R"("flow":"xtls-rprx-vision")", R"("flow":"xtls-rprx-direct")"),
       R"(outbounds[0].settings.flow: "xtls-rprx-direct" is not supported (only "" and "xtls-rprx-vision"))"},
      {with(R"("flow":"xtls-rprx-vision")", R"("flow":"")"), "ok"},
      // Transports and security layers.
      {with(R"("network":"tcp")", R"("network":"raw")"), "ok"},
      {with(R"("network":"tcp")", R"("network":"grpc")"),
       R"(outbounds[0].streamSettings.network: "grpc" is not supported (only "tcp", "raw" and "ws"))"},
      {with(R"("network":"tcp")", R"("network":"ws")"),
       R"(outbounds[0].settings.flow: "xtls-rprx-vision" needs TCP with "tls" or "reality")"},
      {[] {
         std::string doc = with(R"("network":"tcp")", R"("network":"ws")");
         const std::string flow = R"("flow":"xtls-rprx-vision",)";
         return doc.replace(doc.find(flow), flow.size(), "");
       }(),
       R"(outbounds[0].streamSettings.security: "reality" needs "tcp" (or "raw") as the network)"},
      {with(R"("security":"reality")", R"("security":"xtls")"),
       R"(outbounds[0].streamSettings.security: "xtls" is not supported (only "none", "tls" and "reality"))"},
      {with(R"("serverName":"www.example.com")", R"("serverName":"")"),
       R"(outbounds[0].streamSettings.realitySettings.serverName: missing, and "reality" needs it)"},
      {with(testutil::kPublicKey, "abcDEF_-123"),
       R"(outbounds[0].streamSettings.realitySettings.publicKey: "abcDEF_-123" is not a 32-byte X25519 key in base64url)"},
      {with(testutil::kPublicKey, std::string(testutil::kPublicKey) + "="),
       R"(outbounds[0].streamSettings.realitySettings.publicKey: ")" + std::string(testutil::kPublicKey) +
           R"(=" is not a 32-byte X25519 key in base64url)"},
      {with(testutil::kPublicKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"),
       R"(outbounds[0].streamSettings.realitySettings.publicKey: "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+" is not a 32-byte X25519 key in base64url)"},
      // "tls": a browser's fingerprint runs on our own client, "" on the
      // system's TLS, which cannot carry Vision.
      {with(R"("security":"reality")", R"("security":"tls","tlsSettings":{"fingerprint":"chrome"})"), "ok"},
      {with(R"("security":"reality")", R"("security":"tls","tlsSettings":{"fingerprint":"edge"})"), "ok"},
      {with(R"("security":"reality")", R"("security":"tls","tlsSettings":{"fingerprint":"firefox"})"),
       R"(outbounds[0].streamSettings.tlsSettings.fingerprint: "firefox" is not one this engine can shape ("chrome", a browser built on Chromium, or "" for the system's TLS))"},
      {with(R"("security":"reality")", R"("security":"tls","tlsSettings":{"fingerprint":""})"),
       R"(outbounds[0].settings.flow: "xtls-rprx-vision" needs a browser "fingerprint" with "tls" (the system's TLS cannot pass records through))"},
      {with(R"("fingerprint":"chrome")", R"("fingerprint":"")"), "ok"},
      {with(R"("fingerprint":"chrome")", R"("fingerprint":"firefox")"),
       R"(outbounds[0].streamSettings.realitySettings.fingerprint: "firefox" is not supported (only "chrome"))"},
      {with(R"("fingerprint":"chrome")", R"("fingerprint":"randomized")"),
       R"(outbounds[0].streamSettings.realitySettings.fingerprint: "randomized" is not supported (only "chrome"))"},
      {with(R"("6ba85179e30d4fc2")", R"("")"), "ok"},
      {with(R"("6ba85179e30d4fc2")", R"("6BA8")"), "ok"},
      {with(R"("6ba85179e30d4fc2")", R"("6ba85179e30d4fc21")"),
       R"(outbounds[0].streamSettings.realitySettings.shortId: "6ba85179e30d4fc21" is not an even number of hex digits, at most 16)"},
      {with(R"("6ba85179e30d4fc2")", R"("6ba85179e30d4fc2ab")"),
       R"(outbounds[0].streamSettings.realitySettings.shortId: "6ba85179e30d4fc2ab" is not an even number of hex digits, at most 16)"},
      {with(R"("6ba85179e30d4fc2")", R"("xy")"),
       R"(outbounds[0].streamSettings.realitySettings.shortId: "xy" is not an even number of hex digits, at most 16)"},
      // Routing.
      {with(R"("AsIs")", R"("IPIfNonMatch")"),
       R"(routing.domainStrategy: "IPIfNonMatch" is not supported (only "AsIs"))"},
      {with(R"("type":"field")", R"("type":"chinasites")"),
       R"(routing.rules[0].type: "chinasites" is not supported (only "field"))"},
      {with(R"("fc00::/7")", R"("fc00::")"), R"(routing.rules[0].ip[1]: "fc00::" is not an IP prefix)"},
      {with(R"("fc00::/7")", R"("geoip:private")"),
       R"(routing.rules[0].ip[1]: "geoip:private" is not an IP prefix)"},
      {with(R"(["10.0.0.0/8","fc00::/7"])", "[]"), "routing.rules[0].ip: a rule needs at least one prefix"},
      {with(R"("outboundTag":"direct")", R"("outboundTag":"nowhere")"),
       R"(routing.rules[0].outboundTag: "nowhere" names no outbound)"},
      {with(R"("outboundTag":"direct")", R"("outboundTag":null)"),
       R"(routing.rules[0].outboundTag: "" names no outbound)"},
      // Invalid UTF-8 is read as U+FFFD and quoted so.
      {with(R"("protocol":"tun")", "\"protocol\":\"t\xffn\""),
       "inbounds[0].protocol: \"t\xef\xbf\xbdn\" is not supported (only \"tun\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.doc), c.want) << c.doc.substr(0, 400);
  }
}

TEST(ReadAndBuild, HugeRuleListsAreRead) {
  std::string ips;
  for (int i = 0; i < 100000; ++i) {
    if (i) ips += ',';
    ips += "\"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + "/32\"";
  }
  auto config = readConfig(with(R"(["10.0.0.0/8","fc00::/7"])", "[" + ips + "]"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_EQ(plan->rules.size(), 1u);
  EXPECT_EQ(plan->rules[0].ip.size(), 100000u);
  EXPECT_EQ(plan->rules[0].ip.back().str(), "10.1.134.159/32");
}

}  // namespace
}  // namespace orlinq::proxy
