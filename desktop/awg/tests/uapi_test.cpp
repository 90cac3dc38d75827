// Parsing of set texts, and the AmneziaWG checks on the nine values.
#include <gtest/gtest.h>

#include "awg/uapi.h"

namespace orlinq::awg {
namespace {

const std::string kKey(64, 'a');

TEST(UapiParse, ServiceText) {
  const std::string text = "private_key=" + kKey + "\njc=4\njmin=40\njmax=70\ns1=15\ns2=25\n"
                           "h1=1111\nh2=2222\nh3=3333\nh4=4444\npublic_key=" + std::string(64, 'B') +
                           "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\n"
                           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  auto r = uapiParseSet(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(hexOf(*r->privateKey), kKey);
  EXPECT_EQ(r->obfuscation.over({}),
            (ObfuscationValues{4, 40, 70, 15, 25, 1111, 2222, 3333, 4444}));
  ASSERT_EQ(r->peers.size(), 1u);
  const auto& p = r->peers[0];
  EXPECT_EQ(hexOf(p.publicKey), std::string(64, 'b'));
  EXPECT_EQ(p.endpoint->str(), "192.0.2.7:51820");
  EXPECT_EQ(*p.keepaliveInterval, 25);
  ASSERT_EQ(p.allowedIps.size(), 2u);
  EXPECT_EQ(p.allowedIps[1].str(), "::/0");
}

TEST(UapiParse, Refusals) {
  const std::string peer = "public_key=" + kKey + "\n";
  const std::string cases[] = {
      "private_key=abc\n",
      "listen_port=65536\n",
      "jc=x\n",
      "jc= 4\n",
      "h1=4294967296\n",
      "h1=-1\n",
      "nonsense=1\n",
      "private_key\n",
      "replace_peers=yes\n",
      peer + "endpoint=example.com:1\n",
      peer + "allowed_ip=10.0.0.0/33\n",
      peer + "protocol_version=2\n",
      peer + "jc=3\n",  // AmneziaWG keys belong to the device section
      peer + "persistent_keepalive_interval=-1\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(uapiParseSet(text)) << text;
}

// A line that is not a known key is named by its number, never echoed: a key
// sent without its name ("<base64>=") must not reach the log.
TEST(UapiParse, UnknownKeysAreNotEchoed) {
  const std::string secret = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2U=";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {secret + "\n", "unknown device key on line 1"},
      {"listen_port=1\n" + secret + "=\n", "unknown device key on line 2"},
      {"public_key=" + kKey + "\n" + secret + "\n", "unknown peer key on line 2"},
  };
  for (const auto& c : cases) {
    auto r = uapiParseSet(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(UapiParse, PeerFlagsAndEmptyLineEnds) {
  auto r = uapiParseSet("replace_peers=true\npublic_key=" + kKey +
                        "\nupdate_only=true\nremove=true\nreplace_allowed_ips=true\n\njunk");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->replacePeers);
  EXPECT_TRUE(r->peers.at(0).updateOnly && r->peers[0].remove && r->peers[0].replaceAllowedIps);
}

struct CheckCase {
  const char* name;
  ObfuscationValues in;
  bool ok;
  bool enabled = false;
};

TEST(ObfuscationCheck, Table) {
  const CheckCase cases[] = {
      {"plain WireGuard", {0, 0, 0, 0, 0, 1, 2, 3, 4}, true, false},
      {"zero headers mean defaults", {0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false},
      {"typical", {4, 40, 70, 15, 25, 1111, 2222, 3333, 4444}, true, true},
      {"junk only", {3, 10, 20, 0, 0, 1, 2, 3, 4}, true, true},
      {"equal jmin and jmax widened", {2, 50, 50, 0, 0, 1, 2, 3, 4}, true, true},
      {"negative jc", {-1, 0, 0, 0, 0, 1, 2, 3, 4}, false},
      {"jc at the documented maximum", {128, 10, 20, 0, 0, 1, 2, 3, 4}, true, true},
      {"jc above the documented maximum", {129, 10, 20, 0, 0, 1, 2, 3, 4}, false},
      {"jc far above it", {100000000000, 10, 20, 0, 0, 1, 2, 3, 4}, false},
      {"jmin above jmax", {3, 80, 70, 0, 0, 1, 2, 3, 4}, false},
      {"jmax at the datagram limit", {3, 10, 65535, 0, 0, 1, 2, 3, 4}, false},
      {"s1 at the limit", {0, 0, 0, 65535 - 148, 0, 1, 2, 3, 4}, false},
      {"s1 just under the limit", {0, 0, 0, 65534 - 148, 0, 1, 2, 3, 4}, true, true},
      {"s2 at the limit", {0, 0, 0, 0, 65535 - 92, 1, 2, 3, 4}, false},
      {"same handshake sizes", {0, 0, 0, 10, 66, 1, 2, 3, 4}, false},
      {"two equal headers", {0, 0, 0, 0, 0, 1111, 1111, 3333, 4444}, false},
      {"values up to 4 mean the defaults", {0, 0, 0, 0, 0, 4, 3, 2, 1}, true, false},
      {"zero header beside custom ones", {0, 0, 0, 0, 0, 0, 5, 6, 7}, true, true},
      {"negative s2", {0, 0, 0, 0, -5, 1, 2, 3, 4}, false},
  };
  for (const auto& c : cases) {
    auto r = obfuscationCheck(c.in, 65535);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(r->enabled, c.enabled) << c.name;
    }
  }
  auto widened = obfuscationCheck({2, 50, 50, 0, 0, 1, 2, 3, 4}, 65535);
  EXPECT_EQ(widened->v.jmax, 51);
  EXPECT_FALSE(obfuscationCheck({3, 10, 2016, 0, 0, 1, 2, 3, 4}, 2016));
}

}  // namespace
}  // namespace orlinq::awg
