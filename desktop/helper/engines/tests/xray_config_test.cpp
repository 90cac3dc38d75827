// The outbound whitelist and the engine configuration document.
#include "helper/engines/xray_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/engines/tests/fake_resolver.h"

namespace orlinq {
namespace {

using testutil::FakeResolver;
using testutil::ip;

// Answers every name with one address unless a test says otherwise.
struct OneAddress : FakeResolver {
  OneAddress() { answer = std::vector<IPAddr>{ip("203.0.113.10")}; }
};

// The cleaned outbound as compact text, or "error: " and its text.
std::string clean(const std::string& raw, OneAddress& fake) {
  auto out = cleanOutbound(raw, fake.fn());
  if (!out) return "error: " + out.error().text();
  return json::write(*out);
}

std::string clean(const std::string& raw) {
  OneAddress fake;
  return clean(raw, fake);
}

const char* const kSettings = R"("settings":{"address":"vpn.example.com","port":443})";

TEST(CleanOutbound, RefusalsInTheirOrder) {
  struct Case {
    std::string raw;
    const char* error;
  } cases[] = {
      // Not an object.
      {"", "invalid connection settings"},
      {"  ", "invalid connection settings"},
      {"[]", "invalid connection settings"},
      {R"(["vless"])", "invalid connection settings"},
      {R"("vless")", "invalid connection settings"},
      {"443", "invalid connection settings"},
      {"true", "invalid connection settings"},
      {"false", "invalid connection settings"},
      {R"({"protocol":"vless",)", "invalid connection settings"},
      {R"({"protocol":"vless"} {})", "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":1e999}})",
       "invalid connection settings"},
      // The protocol, checked before anything in "settings".
      {"null", "unsupported connection type"},
      {"{}", "unsupported connection type"},
      {R"({"protocol":"VLESS",)" + std::string(kSettings) + "}", "unsupported connection type"},
      {R"({"protocol":"vmess","settings":"broken"})", "unsupported connection type"},
      {R"({"protocol":" vless","settings":{}})", "unsupported connection type"},
      {R"({"protocol":["vless"]})", "unsupported connection type"},
      {R"({"protocol":null})", "unsupported connection type"},
      {R"({"Protocol":"vless",)" + std::string(kSettings) + "}", "unsupported connection type"},
      {R"({"protocol":"vless","protocol":"vmess",)" + std::string(kSettings) + "}",
       "unsupported connection type"},
      // "settings" must be an object.
      {R"({"protocol":"vless"})", "invalid connection settings"},
      {R"({"protocol":"vless","settings":null})", "invalid connection settings"},
      {R"({"protocol":"vless","settings":[]})", "invalid connection settings"},
      {R"({"protocol":"vless","Settings":{"address":"a","port":443}})",
       "invalid connection settings"},
      // Address: a non-empty string.
      {R"({"protocol":"vless","settings":{"port":443}})", "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"","port":443}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":null,"port":443}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":3232235521,"port":443}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"Address":"a","port":443}})",
       "invalid connection settings"},
      // Port: a number from 1 to 65535.
      {R"({"protocol":"vless","settings":{"address":"a"}})", "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":"443"}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":0}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":0.5}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":-443}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":65536}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":65535.5}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":null}})",
       "invalid connection settings"},
      {R"({"protocol":"vless","settings":{"address":"a","port":[443]}})",
       "invalid connection settings"},
  };
  for (const auto& c : cases) {
    OneAddress fake;
    EXPECT_EQ(clean(c.raw, fake), std::string("error: ") + c.error) << c.raw;
    EXPECT_TRUE(fake.asked.empty()) << c.raw;  // refused before any lookup
  }
}

TEST(CleanOutbound, PortIsCarriedAsTheNumberRead) {
  struct Case {
    const char* port;
    const char* written;
  } cases[] = {
      {"1", "1"},         {"443", "443"},   {"443.0", "443"},     {"65535", "65535"},
      {"1e3", "1000"},    {"443.5", "443.5"}, {"4.43E2", "443"}, {"65534.999", "65534.999"},
  };
  for (const auto& c : cases) {
    std::string raw = std::string(R"({"protocol":"vless","settings":{"address":"192.0.2.7","port":)") +
                      c.port + "}}";
    EXPECT_EQ(clean(raw), std::string(R"({"protocol":"vless","settings":{"address":"192.0.2.7","port":)") +
                              c.written + R"(},"tag":"proxy"})")
        << c.port;
  }
}

TEST(CleanOutbound, AddressIsReplacedByTheResolvedAddressText) {
  struct Case {
    const char* address;
    std::vector<const char*> answers;
    const char* written;  // or the error, after "error: "
  } cases[] = {
      {"192.0.2.7", {}, "192.0.2.7"},
      {"2001:DB8:0::1", {}, "2001:db8::1"},
      {"::ffff:192.0.2.7", {}, "::ffff:192.0.2.7"},
      {"fe80::1%eth0", {}, "fe80::1%eth0"},
      {"vpn.example.com", {"2001:db8::5", "203.0.113.10", "198.51.100.1"}, "203.0.113.10"},
      {"vpn.example.com", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"v6only.example.com", {"2001:db8::5"}, "error: no address for v6only.example.com"},
  };
  for (const auto& c : cases) {
    OneAddress fake;
    std::vector<IPAddr> answers;
    for (const char* a : c.answers) answers.push_back(ip(a));
    fake.answer = answers;
    std::string got = clean(std::string(R"({"protocol":"vless","settings":{"address":")") +
                                c.address + R"(","port":443}})",
                            fake);
    std::string want = std::string(c.written).rfind("error: ", 0) == 0
                           ? std::string(c.written)
                           : std::string(R"({"protocol":"vless","settings":{"address":")") +
                                 c.written + R"(","port":443},"tag":"proxy"})";
    EXPECT_EQ(got, want) << c.address;
  }
}

TEST(CleanOutbound, ResolverErrorIsReturnedUnchanged) {
  OneAddress fake;
  fake.answer = Error("Name or service not known");
  EXPECT_EQ(clean(R"({"protocol":"vless",)" + std::string(kSettings) + "}", fake),
            "error: Name or service not known");
  EXPECT_EQ(fake.asked, std::vector<std::string>{"vpn.example.com"});
}

TEST(CleanOutbound, KeepsOnlyTheWhitelistAtEveryLevel) {
  // Every listed member present, with values of every kind, next to members
  // that are not on the list at each level.
  const std::string raw = R"({
    "tag": "mine", "mux": {"enabled": true}, "sendThrough": "0.0.0.0",
    "protocol": "vless",
    "settings": {
      "address": "vpn.example.com", "port": 443,
      "id": null, "encryption": "none", "flow": {"x": [1, {"y": null}]}, "level": "7",
      "email": "a@example.com", "vnext": [{"address": "x", "port": 1}], "ID": "upper"
    },
    "streamSettings": {
      "network": ["tcp"], "security": false,
      "realitySettings": {"serverName": "r.example", "fingerprint": "chrome", "publicKey": "pk",
                          "shortId": "", "spiderX": "/", "show": true, "dest": "d:443"},
      "tlsSettings": {"serverName": "t.example", "fingerprint": "firefox",
                      "alpn": ["h2", "http/1.1"], "allowInsecure": true,
                      "certificates": [{"file": "/etc/x"}], "ServerName": "upper"},
      "wsSettings": {"path": "/ws", "host": "w.example", "headers": {"X": "1"}},
      "grpcSettings": {"serviceName": "g"}, "tcpSettings": {}, "sockopt": {"mark": 1},
      "Network": "upper"
    }
  })";
  EXPECT_EQ(clean(raw),
            R"({"protocol":"vless",)"
            R"("settings":{"address":"203.0.113.10","encryption":"none",)"
            R"("flow":{"x":[1,{"y":null}]},"id":null,"level":"7","port":443},)"
            R"("streamSettings":{"network":["tcp"],)"
            R"("realitySettings":{"fingerprint":"chrome","publicKey":"pk","serverName":"r.example",)"
            R"("shortId":"","spiderX":"/"},)"
            R"("security":false,)"
            R"("tlsSettings":{"alpn":["h2","http/1.1"],"fingerprint":"firefox","serverName":"t.example"},)"
            R"("wsSettings":{"host":"w.example","path":"/ws"}},)"
            R"("tag":"proxy"})");
}

TEST(CleanOutbound, NestingWithinTheGenericValueLimit) {
  // The outbound and "settings" take two of the 1000 levels.
  const std::string deep = std::string(998, '[') + std::string(998, ']');
  const std::string head = R"({"protocol":"vless","settings":{"address":"192.0.2.7","port":443,"id":)";
  EXPECT_EQ(clean(head + deep + "}}"),
            R"({"protocol":"vless","settings":{"address":"192.0.2.7","id":)" + deep +
                R"(,"port":443},"tag":"proxy"})");
  EXPECT_EQ(clean(head + "[" + deep + "]}}"), "error: invalid connection settings");
}

TEST(CleanOutbound, StreamSettingsOnlyAsObjects) {
  const std::string head = R"({"protocol":"vless",)" + std::string(kSettings) + ",";
  const std::string outHead =
      R"({"protocol":"vless","settings":{"address":"203.0.113.10","port":443},)";
  struct Case {
    const char* stream;
    const char* written;  // the output after "settings", tag included
  } cases[] = {
      {R"("streamSettings":"tls")", R"("tag":"proxy"})"},
      {R"("streamSettings":null)", R"("tag":"proxy"})"},
      {R"("streamSettings":[{"network":"ws"}])", R"("tag":"proxy"})"},
      {R"("streamSettings":{})", R"("streamSettings":{},"tag":"proxy"})"},
      {R"("streamSettings":{"network":null,"security":"none"})",
       R"("streamSettings":{"network":null,"security":"none"},"tag":"proxy"})"},
      // A listed transport object with none of its members is kept empty;
      // one that is not an object is dropped.
      {R"("streamSettings":{"tlsSettings":{"allowInsecure":true},"wsSettings":{}})",
       R"("streamSettings":{"tlsSettings":{},"wsSettings":{}},"tag":"proxy"})"},
      {R"("streamSettings":{"tlsSettings":"x","realitySettings":null,"wsSettings":[]})",
       R"("streamSettings":{},"tag":"proxy"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean(head + c.stream + "}"), outHead + c.written) << c.stream;
  }
}

// An outbound with REALITY over TCP, resolved from a name.
json::Value realityOutbound() {
  OneAddress fake;
  fake.answer = std::vector<IPAddr>{ip("2001:db8::5"), ip("203.0.113.10")};
  auto out = cleanOutbound(R"({
    "tag": "my-server", "protocol": "vless", "mux": {"enabled": true},
    "settings": {"address": "vpn.example.com", "port": 443,
                 "id": "0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60", "encryption": "none",
                 "flow": "xtls-rprx-vision", "email": "a@b", "vnext": [{"address": "x"}]},
    "streamSettings": {"network": "tcp", "security": "reality",
                       "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                           "publicKey": "abcDEF_-123", "shortId": "6ba85179e30d4fc2",
                                           "spiderX": "/", "show": true},
                       "sockopt": {"mark": 1}, "tcpSettings": {"header": {"type": "none"}}}
  })",
                           fake.fn());
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : json::Value();
}

// An outbound with TLS and WebSocket to an IPv6 literal, with characters the
// writer escapes.
json::Value tlsWsOutbound() {
  OneAddress fake;
  auto out = cleanOutbound(R"({
    "protocol": "vless",
    "settings": {"address": "2001:db8::10", "port": 443.0, "id": "x\u2028y", "encryption": "none",
                 "level": 0},
    "streamSettings": {"network": "ws", "security": "tls",
                       "tlsSettings": {"serverName": "cdn.example.com", "fingerprint": "firefox",
                                       "alpn": ["h2", "http/1.1"], "allowInsecure": true},
                       "wsSettings": {"path": "/ws?a=1&b=<2>", "host": "cdn.example.com"}}
  })",
                           fake.fn());
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(fake.asked.empty());
  return out.ok() ? *out : json::Value();
}

const char* const kDocHead =
    R"({"dns":{"servers":["1.1.1.1"]},)"
    R"("inbounds":[{"protocol":"tun",)"
    R"("settings":{"autoOutboundsInterface":"auto","autoSystemRoutingTable":["0.0.0.0/0","::/0"],)"
    R"("autoSystemWfpBlockLeak":["dns"],"dns":["1.1.1.1"],"gateway":["169.254.10.1/30"],)"
    R"("mtu":1400,"name":"Orlinq"},)"
    R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true},)"
    R"("tag":"tun"}],)"
    R"("log":{"access":"none","loglevel":"warning"},)";

TEST(XrayJSON, GoldenDocumentWithoutPrefixes) {
  auto doc = xrayJSON(realityOutbound(), {});
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc,
            std::string(kDocHead) +
                R"("outbounds":[{"protocol":"vless",)"
                R"("settings":{"address":"203.0.113.10","encryption":"none",)"
                R"("flow":"xtls-rprx-vision","id":"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60","port":443},)"
                R"("streamSettings":{"network":"tcp",)"
                R"("realitySettings":{"fingerprint":"chrome","publicKey":"abcDEF_-123",)"
                R"("serverName":"www.example.com","shortId":"6ba85179e30d4fc2","spiderX":"/"},)"
                R"("security":"reality"},"tag":"proxy"}]})");
}

PrefixList prefixes(std::initializer_list<const char*> texts) {
  PrefixList out;
  for (const char* t : texts) {
    auto p = parsePrefix(t);
    EXPECT_TRUE(p.has_value()) << t;
    if (p) out.push_back(*p);
  }
  return out;
}

TEST(XrayJSON, GoldenDocumentWithPrefixes) {
  auto doc = xrayJSON(tlsWsOutbound(),
                      prefixes({"10.0.0.0/8", "192.168.0.0/16", "fc00::/7", "fe80::/10"}));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(*doc,
            std::string(kDocHead) +
                R"("outbounds":[{"protocol":"vless",)"
                R"("settings":{"address":"2001:db8::10","encryption":"none","id":"x\u2028y",)"
                R"("level":0,"port":443},)"
                R"("streamSettings":{"network":"ws","security":"tls",)"
                R"("tlsSettings":{"alpn":["h2","http/1.1"],"fingerprint":"firefox",)"
                R"("serverName":"cdn.example.com"},)"
                R"("wsSettings":{"host":"cdn.example.com","path":"/ws?a=1\u0026b=\u003c2\u003e"}},)"
                R"("tag":"proxy"},{"protocol":"freedom","tag":"direct"}],)"
                R"("routing":{"domainStrategy":"AsIs","rules":[{)"
                R"("ip":["10.0.0.0/8","192.168.0.0/16","fc00::/7","fe80::/10"],)"
                R"("outboundTag":"direct","type":"field"}]}})");
}

TEST(XrayJSON, PrefixesKeepTheirOrderAndTheirFamily) {
  const std::string proxy = R"({"protocol":"vless","settings":{"address":"192.0.2.7","port":443},"tag":"proxy"})";
  auto outbound = json::parse(proxy);
  ASSERT_TRUE(outbound.ok());
  struct Case {
    PrefixList list;
    const char* ip;
  } cases[] = {
      {prefixes({"2001:db8::/32"}), R"(["2001:db8::/32"])"},
      {prefixes({"::/0", "fe80::/10"}), R"(["::/0","fe80::/10"])"},
      {prefixes({"192.168.0.0/16", "10.0.0.0/8", "2001:db8::/32", "fc00::/7"}),
       R"(["192.168.0.0/16","10.0.0.0/8","2001:db8::/32","fc00::/7"])"},
      // Written as given: host bits are not cleared here.
      {prefixes({"10.1.2.3/8"}), R"(["10.1.2.3/8"])"},
  };
  for (const auto& c : cases) {
    auto doc = xrayJSON(*outbound, c.list);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(*doc, std::string(kDocHead) + R"("outbounds":[)" + proxy +
                        R"(,{"protocol":"freedom","tag":"direct"}],)"
                        R"("routing":{"domainStrategy":"AsIs","rules":[{"ip":)" +
                        c.ip + R"(,"outboundTag":"direct","type":"field"}]}})");
  }
}

TEST(XrayJSON, SameArgumentsGiveTheSameBytes) {
  auto list = prefixes({"10.0.0.0/8", "fc00::/7"});
  auto a = xrayJSON(tlsWsOutbound(), list);
  auto b = xrayJSON(tlsWsOutbound(), list);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->find('\n'), std::string::npos);
  EXPECT_EQ(a->find(' '), std::string::npos);
}

}  // namespace
}  // namespace orlinq
