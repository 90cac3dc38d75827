// The first ClientHello, taken apart field by field and held against the
// target: Chrome's hello as Chrome 156 sends it.
#include <gtest/gtest.h>

#include <set>

#include "tls13/client.h"
#include "tls13/tests/hello_parse.h"

namespace orlinq::tls13 {
namespace {

using namespace testing::hello;

Bytes firstHello() {
  ClientOptions o;
  o.serverName = "www.example.com";
  o.checkCertificate = [](const CertificateChain&) -> Status { return {}; };
  auto c = Client::start(std::move(o));
  EXPECT_TRUE(c.ok());
  return (*c)->takeOutput();
}

TEST(ClientHello, MatchesTheChromeShapeFieldByField) {
  const Parsed p = parse(firstHello());
  EXPECT_EQ(hex(ByteView(p.record).first(3)), "160301");
  EXPECT_EQ(p.sessionId.size(), 32u);
  ASSERT_EQ(p.suites.size(), 16u);
  EXPECT_TRUE(grease(p.suites[0]));
  EXPECT_EQ(std::vector<uint16_t>(p.suites.begin() + 1, p.suites.end()),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                   0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));
  EXPECT_EQ(hex(p.compression), "00");

  // A GREASE extension at each end, empty first and one zero byte last.
  ASSERT_EQ(p.order.size(), 19u);
  const uint16_t first = p.order.front(), last = p.order.back();
  EXPECT_TRUE(grease(first) && grease(last) && first != last);
  EXPECT_EQ(hex(p.ext.at(first)), "");
  EXPECT_EQ(hex(p.ext.at(last)), "00");
  const std::set<uint16_t> middle(p.order.begin() + 1, p.order.end() - 1);
  EXPECT_EQ(middle, (std::set<uint16_t>{0x0000, 0x0005, 0x000a, 0x000b, 0x000d, 0x0010, 0x0012,
                                        0x0017, 0x001b, 0x0023, 0x002b, 0x002d, 0x0033, 0x44cd,
                                        0xca34, 0xfe0d, 0xff01}));

  // Fixed bodies; "G" stands for a GREASE value.
  auto withGrease = [&](uint16_t type, size_t at) {
    std::string h = hex(p.ext.at(type));
    EXPECT_TRUE(grease(u16(p.ext.at(type), at))) << type;
    return h.replace(2 * at, 4, "G");
  };
  EXPECT_EQ(hex(p.ext.at(0x0000)), "001200000f7777772e6578616d706c652e636f6d");
  EXPECT_EQ(hex(p.ext.at(0x0005)), "0100000000");
  EXPECT_EQ(withGrease(0x000a, 2), "000aG11ec001d00170018");
  EXPECT_EQ(hex(p.ext.at(0x000b)), "0100");
  EXPECT_EQ(withGrease(0x000d, 2), "0018G09040905090604030804040105030805050108060601");
  EXPECT_EQ(hex(p.ext.at(0x0010)), "000c02683208687474702f312e31");
  for (uint16_t empty : {0x0012, 0x0017, 0x0023}) EXPECT_EQ(hex(p.ext.at(empty)), "") << empty;
  EXPECT_EQ(hex(p.ext.at(0x001b)), "020002");
  EXPECT_EQ(withGrease(0x002b, 1), "06G03040303");
  EXPECT_EQ(hex(p.ext.at(0x002d)), "0101");
  EXPECT_EQ(hex(p.ext.at(0x44cd)), "0003026832");
  EXPECT_EQ(hex(p.ext.at(0xff01)), "00");
  EXPECT_EQ(hex(p.ext.at(0xca34)),
            "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302"
            "130582df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a"
            "08839a648c9b2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d"
            "011304d679090104d679090404d679090504d679090604d679090704d679090804d679090a04d679090b04"
            "d679090c04d679090d04d679090f");

  // Key shares: the GREASE group of supported_groups with one zero byte,
  // then X25519MLKEM768 (1184 + 32 bytes), then X25519.
  const Bytes& ks = p.ext.at(0x0033);
  ASSERT_EQ(ks.size(), 2u + 5 + 4 + 1216 + 36);
  EXPECT_EQ(u16(ks, 0), 5 + 4 + 1216 + 36);
  EXPECT_EQ(u16(ks, 2), u16(p.ext.at(0x000a), 2));
  EXPECT_EQ(hex(ByteView(ks).subspan(4, 3)), "000100");
  EXPECT_EQ(hex(ByteView(ks).subspan(7, 4)), "11ec04c0");
  EXPECT_EQ(hex(ByteView(ks).subspan(11 + 1216, 4)), "001d0020");
  // Each share has its own X25519 key, as Chrome's have.
  EXPECT_NE(hex(ByteView(ks).subspan(11 + 1184, 32)), hex(ByteView(ks).subspan(11 + 1216 + 4, 32)));

  // ECH GREASE: outer, HKDF-SHA256 and AES-128-GCM, a 32-byte key and a
  // payload of 144, 176, 208 or 240 bytes.
  const Bytes& ech = p.ext.at(0xfe0d);
  EXPECT_EQ(hex(ByteView(ech).first(5)), "0000010001");
  EXPECT_EQ(u16(ech, 6), 32);
  const size_t payload = u16(ech, 40);
  EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
  EXPECT_EQ(ech.size(), 42 + payload);
}

TEST(ClientHello, EachConnectionDrawsItsOwnValuesAndOrder) {
  std::set<std::vector<uint16_t>> orders;
  std::set<std::string> randoms, sessionIds;
  for (int i = 0; i < 4; ++i) {
    Parsed p = parse(firstHello());
    orders.insert(p.order);
    randoms.insert(hex(p.random));
    sessionIds.insert(hex(p.sessionId));
  }
  EXPECT_EQ(orders.size(), 4u);
  EXPECT_EQ(randoms.size(), 4u);
  EXPECT_EQ(sessionIds.size(), 4u);
}

}  // namespace
}  // namespace orlinq::tls13
