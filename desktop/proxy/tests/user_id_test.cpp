// User IDs against the published mapping examples, and SHA-1 against its
// standard test vectors.
#include "proxy/user_id.h"

#include <gtest/gtest.h>

#include <string>

namespace orlinq::proxy {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

std::string uuidHex(std::string_view text) {
  auto id = parseUserId(text);
  return id ? hex(id->data(), id->size()) : "refused";
}

TEST(UserId, UuidsAndMappedTexts) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"0b3f6c1e-2d4a-4c8e-9f7a-1b2c3d4e5f60", "0b3f6c1e2d4a4c8e9f7a1b2c3d4e5f60"},
      {"0B3F6C1E-2D4A-4C8E-9F7A-1B2C3D4E5F60", "0b3f6c1e2d4a4c8e9f7a1b2c3d4e5f60"},
      // The examples published with the mapping.
      {"example", "feb54431301b52bba6dde1e93e81bb9e"},
      {"\xe6\x88\x91\xe7\x88\xb1\xf0\x9f\x8d\x89\xe8\x80\x81\xe5\xb8\x88" "1314",
       "5783a3e7e37351cd8642c83782b807c5"},
      // Python: uuid.uuid5(uuid.UUID(int=0), "a" * 30)
      {std::string(30, 'a'), "d20a3bd49d5852e08caa820ca42d1ad0"},
      {std::string(31, 'a'), "refused"},
      {"", "refused"},
      {"0b3f6c1e2d4a4c8e9f7a1b2c3d4e5f60", "refused"},  // 32 bytes, no dashes
      {"0b3f6c1e-2d4a-4c8e-9f7a_1b2c3d4e5f60", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuidHex(c.text), c.want) << c.text;
}

TEST(Sha1, StandardVectors) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    auto d = sha1(c.data);
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.data.substr(0, 60);
  }
}

}  // namespace
}  // namespace orlinq::proxy
