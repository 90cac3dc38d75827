// BLAKE2s against RFC 7693, and the AEAD nonce layout the protocol fixes.
#include <gtest/gtest.h>

#include <string>

#include "awg/crypto/blake2s.h"
#include "awg/crypto/primitives.h"

namespace orlinq::awg {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Blake2s, AbcVector) {
  // RFC 7693 Appendix B.
  EXPECT_EQ(hex(hash({bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// RFC 7693 Appendix E: a hash over unkeyed and keyed hashes of many input and
// output lengths, which walks every buffer boundary of update and final.
void selftestSequence(std::uint8_t* out, std::size_t len, std::uint32_t seed) {
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = std::uint8_t(t >> 24);
  }
}

TEST(Blake2s, Rfc7693SelfTest) {
  const std::size_t outLens[] = {16, 20, 28, 32};
  const std::size_t inLens[] = {0, 3, 64, 65, 255, 1024};
  Blake2s all(32);
  std::uint8_t in[1024], key[32], md[32];
  for (std::size_t outLen : outLens) {
    for (std::size_t inLen : inLens) {
      selftestSequence(in, inLen, std::uint32_t(inLen));
      {
        Blake2s h(outLen);
        h.update({in, inLen});
        h.final(md);
      }
      all.update({md, outLen});
      selftestSequence(key, outLen, std::uint32_t(outLen));
      {
        Blake2s h(outLen, {key, outLen});
        h.update({in, inLen});
        h.final(md);
      }
      all.update({md, outLen});
    }
  }
  all.final(md);
  EXPECT_EQ(hex(md), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, SplitUpdatesEqualOneUpdate) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  const Bytes32 whole = hash({data});
  for (std::size_t cut : {0, 1, 63, 64, 65, 128, 299}) {
    Blake2s h(32);
    h.update({data.data(), cut});
    h.update({data.data() + cut, data.size() - cut});
    Bytes32 parts;
    h.final(parts.data());
    EXPECT_EQ(parts, whole) << "cut at " << cut;
  }
}

TEST(Hmac, KnownAnswer) {
  // Known answer computed independently with Python: hmac.new(b"key", msg, hashlib.blake2s).
  const Bytes32 h = hmac(bytes("key"), {bytes("The quick brown fox jumps over the lazy dog")});
  EXPECT_EQ(hex(h), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(Aead, CounterIsTheNonceAndTamperingFails) {
  cryptoInit();
  Key k;
  randomBytes(k.b);
  const auto msg = bytes("payload bytes");
  std::vector<std::uint8_t> sealed(msg.size() + 16), opened(msg.size());
  aeadSeal(sealed.data(), k, 7, msg, {});
  EXPECT_TRUE(aeadOpen(opened.data(), k, 7, sealed, {}));
  EXPECT_EQ(opened, msg);
  EXPECT_FALSE(aeadOpen(opened.data(), k, 8, sealed, {}));
  sealed[0] ^= 1;
  EXPECT_FALSE(aeadOpen(opened.data(), k, 7, sealed, {}));
}

}  // namespace
}  // namespace orlinq::awg
