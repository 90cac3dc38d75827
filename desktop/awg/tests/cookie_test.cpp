// MAC1, MAC2 and the cookie exchange between a sender (CookieMaker) and a
// receiver under load (CookieChecker).
#include <gtest/gtest.h>

#include <vector>

#include "awg/cookie.h"
#include "awg/noise.h"

namespace orlinq::awg {
namespace {

struct CookieFixture : ::testing::Test {
  void SetUp() override {
    cryptoInit();
    receiver.set(generatePrivateKey());
    checker.setIdentity(receiver.mac1Key, receiver.cookieKey);
    maker.setPeer(receiver.publicKey);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t(i);
  }
  Identity receiver;
  CookieChecker checker;
  CookieMaker maker;
  std::vector<std::uint8_t> msg = std::vector<std::uint8_t>(kInitiationSize);
  Endpoint source{IpAddress{false, {192, 0, 2, 1}, 0}, 5555};
};

TEST_F(CookieFixture, Mac1BindsTheReceiverKey) {
  maker.addMacs(msg.data(), msg.size());
  EXPECT_TRUE(checker.checkMac1(msg.data(), msg.size()));
  Identity other;
  other.set(generatePrivateKey());
  CookieChecker wrong;
  wrong.setIdentity(other.mac1Key, other.cookieKey);
  EXPECT_FALSE(wrong.checkMac1(msg.data(), msg.size()));
  msg[10] ^= 1;
  EXPECT_FALSE(checker.checkMac1(msg.data(), msg.size()));
}

TEST_F(CookieFixture, CookieReplyMakesMac2Valid) {
  maker.addMacs(msg.data(), msg.size());
  EXPECT_FALSE(checker.checkMac2(msg.data(), msg.size(), source));  // no cookie yet

  std::uint8_t reply[kCookieReplySize];
  checker.makeReply(reply, 3, msg.data(), msg.size(), 77, source);
  EXPECT_EQ(get32(reply), 3u);
  EXPECT_EQ(get32(reply + 4), 77u);
  ASSERT_TRUE(maker.consumeReply(reply));

  maker.addMacs(msg.data(), msg.size());
  EXPECT_TRUE(checker.checkMac1(msg.data(), msg.size()));
  EXPECT_TRUE(checker.checkMac2(msg.data(), msg.size(), source));
  // The cookie is bound to the source address and port.
  Endpoint elsewhere = source;
  elsewhere.port = 5556;
  EXPECT_FALSE(checker.checkMac2(msg.data(), msg.size(), elsewhere));
}

TEST_F(CookieFixture, ReplyToAnotherMessageIsRejected) {
  maker.addMacs(msg.data(), msg.size());
  std::vector<std::uint8_t> other = msg;
  other[20] ^= 1;
  CookieMaker otherMaker;
  otherMaker.setPeer(receiver.publicKey);
  otherMaker.addMacs(other.data(), other.size());
  std::uint8_t reply[kCookieReplySize];
  checker.makeReply(reply, 3, other.data(), other.size(), 1, source);
  EXPECT_FALSE(maker.consumeReply(reply));  // sealed for the other message's MAC1
  reply[40] ^= 1;
  EXPECT_FALSE(otherMaker.consumeReply(reply));
}

}  // namespace
}  // namespace orlinq::awg
