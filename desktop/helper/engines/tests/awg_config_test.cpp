// The AWG device text: key conversion, the nine obfuscation parameters, and
// the fifteen lines byte for byte.
#include "helper/engines/awg_config.h"

#include <gtest/gtest.h>

#include <string>

namespace orlinq {
namespace {

// Bytes 0x00..0x1f.
const char* const kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* const kHexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Uses "+" and "/" throughout.
const char* const kKeyB = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+//u8=";
const char* const kHexB = "fbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffeef";

TEST(HexKey, AcceptsStandardBase64OfExactly32Bytes) {
  struct Case {
    std::string key;
    const char* hex;
  } cases[] = {
      {kKeyA, kHexA},
      {kKeyB, kHexB},
      // Line breaks are skipped wherever they stand.
      {"AAECAwQFBgcICQoLDA0ODxAR\nEhMUFRYXGBkaGxwdHh8=", kHexA},
      {"AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8=\r\n", kHexA},
      {"\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\r=", kHexA},
  };
  for (const auto& c : cases) {
    auto hex = hexKey(c.key);
    ASSERT_TRUE(hex.ok()) << c.key << ": " << hex.error().text();
    EXPECT_EQ(*hex, c.hex) << c.key;
  }
}

TEST(HexKey, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      // 31, 33 and 64 bytes.
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==",
      // 32 bytes without the padding, or with too much of it.
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==",
      // The URL-safe alphabet.
      "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-__u8=",
      "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/_u8=",
      // Padding in the middle, or data after it.
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX=BkaGxwdHh8=",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AAAA",
      // Other whitespace and characters are not skipped.
      " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= ",
      "AAECAwQFBgcICQoLDA0ODxAR\tEhMUFRYXGBkaGxwdHh8=",
      "AAECAwQFBgcICQoLDA0ODxAR.EhMUFRYXGBkaGxwdHh8=",
      std::string("AAECAwQFBgcICQoLDA0ODxAR\0EhMUFRYXGBkaGxwdHh8=", 45),
  };
  for (const auto& key : cases) {
    auto hex = hexKey(key);
    ASSERT_FALSE(hex.ok()) << key;
    EXPECT_EQ(hex.error().text(), "invalid key") << key;
  }
}

AWGConfig validConfig() {
  AWGConfig c;
  c.privateKey = kKeyA;
  c.serverKey = kKeyB;
  c.params = std::map<std::string, std::string>{
      {"jc", "4"},           {"jmin", "40"},        {"jmax", "70"},
      {"s1", "0"},           {"s2", "0"},           {"h1", "1234567891"},
      {"h2", "1234567892"},  {"h3", "1234567893"},  {"h4", "1234567894"},
  };
  return c;
}

IPAddr ip(const char* text) {
  auto a = parseIP(text, Zone::Allowed);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

TEST(AwgUAPI, GoldenText) {
  auto text = awgUAPI(validConfig(), ip("192.0.2.7"), 51820);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "private_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "jc=4\n"
            "jmin=40\n"
            "jmax=70\n"
            "s1=0\n"
            "s2=0\n"
            "h1=1234567891\n"
            "h2=1234567892\n"
            "h3=1234567893\n"
            "h4=1234567894\n"
            "public_key=fbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffeef\n"
            "endpoint=192.0.2.7:51820\n"
            "persistent_keepalive_interval=25\n"
            "allowed_ip=0.0.0.0/0\n"
            "allowed_ip=::/0\n");
}

std::string endpointLine(const std::string& text) {
  auto at = text.find("\nendpoint=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST(AwgUAPI, EndpointIsNumericWithIPv6InBrackets) {
  struct Case {
    const char* server;
    uint16_t port;
    const char* line;
  } cases[] = {
      {"192.0.2.7", 51820, "endpoint=192.0.2.7:51820"},
      {"0.0.0.0", 1, "endpoint=0.0.0.0:1"},
      {"203.0.113.255", 65535, "endpoint=203.0.113.255:65535"},
      {"2001:db8::1", 51820, "endpoint=[2001:db8::1]:51820"},
      // RFC 5952: lower case, longest zero run compressed, no leading zeros.
      {"2001:0DB8:0:0:1:0:0:1", 443, "endpoint=[2001:db8::1:0:0:1]:443"},
      {"fe80::1%eth0", 51820, "endpoint=[fe80::1%eth0]:51820"},
      // An IPv4-mapped literal keeps its IPv6 form.
      {"::ffff:192.0.2.7", 51820, "endpoint=[::ffff:192.0.2.7]:51820"},
  };
  for (const auto& c : cases) {
    auto text = awgUAPI(validConfig(), ip(c.server), c.port);
    ASSERT_TRUE(text.ok()) << c.server;
    EXPECT_EQ(endpointLine(*text), c.line);
  }
}

TEST(AwgUAPI, KeysAreCheckedBeforeParameters) {
  struct Case {
    const char* priv;
    const char* server;
    bool params;
  } cases[] = {
      {"bad", kKeyB, true},
      {kKeyA, "bad", true},
      {"bad", "bad", false},
      {kKeyA, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
  };
  for (const auto& c : cases) {
    AWGConfig config = validConfig();
    config.privateKey = c.priv;
    config.serverKey = c.server;
    if (!c.params) config.params.reset();
    auto text = awgUAPI(config, ip("192.0.2.7"), 51820);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "invalid key");
  }
}

TEST(AwgUAPI, RefusesAMissingOrLineBreakingParameter) {
  {
    AWGConfig config = validConfig();
    config.params.reset();
    auto text = awgUAPI(config, ip("192.0.2.7"), 51820);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "invalid connection settings");
  }
  for (const char* key : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
    for (const char* bad : {"", "\r", "\n", "=", "1\n", "4\r", "a=b", "=4"}) {
      AWGConfig config = validConfig();
      config.params->insert_or_assign(key, std::string(bad));
      auto text = awgUAPI(config, ip("192.0.2.7"), 51820);
      ASSERT_FALSE(text.ok()) << key;
      EXPECT_EQ(text.error().text(), "invalid connection settings");
    }
    AWGConfig config = validConfig();
    config.params->erase(key);
    // A differently cased key does not stand in for the missing one.
    std::string upper(key);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    config.params->emplace(upper, "1");
    auto text = awgUAPI(config, ip("192.0.2.7"), 51820);
    ASSERT_FALSE(text.ok()) << key;
    EXPECT_EQ(text.error().text(), "invalid connection settings");
  }
}

TEST(AwgUAPI, ValuesAreWrittenVerbatimInTheFixedOrder) {
  AWGConfig config;
  config.privateKey = kKeyA;
  config.serverKey = kKeyA;
  // Inserted out of order, with extra members and values the device will
  // refuse later; only the nine keys are written, in their fixed order.
  config.params = std::map<std::string, std::string>{
      {"h4", " 4 "}, {"h3", "x"},    {"h2", "0"},   {"h1", "0"},  {"s2", "-1"},
      {"s1", "1.5"}, {"jmax", "ff"}, {"jmin", "0"}, {"jc", "0"},  {"extra", "1"},
      {"i1", "<b 0x01>"}, {"JC", "9"},
  };
  auto text = awgUAPI(config, ip("192.0.2.7"), 51820);
  ASSERT_TRUE(text.ok()) << text.error().text();
  std::string hex = kHexA;
  EXPECT_EQ(*text, "private_key=" + hex +
                       "\njc=0\njmin=0\njmax=ff\ns1=1.5\ns2=-1\nh1=0\nh2=0\nh3=x\nh4= 4 \n"
                       "public_key=" + hex +
                       "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\n"
                       "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

}  // namespace
}  // namespace orlinq
