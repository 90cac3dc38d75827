// lwIP's checksum routine (ours, lwip/chksum.c) against RFC 1071 read
// literally: big-endian 16-bit words, carries folded back in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" unsigned short orlinq_lwip_chksum(const void* data, int len);

namespace {

// The folded sum as lwIP returns it: network order when stored.
uint16_t reference(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) sum += uint32_t(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint8_t stored[2] = {uint8_t(sum >> 8), uint8_t(sum)};
  uint16_t native;
  std::memcpy(&native, stored, 2);
  return native;
}

TEST(LwipChecksum, MatchesTheDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> random(65536 + 16), ones(65536 + 16, 0xff);
  for (auto& b : random) b = uint8_t(rng());
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 40, 1359, 1360, 1500, 8191, 65535};
  for (const auto* data : {&random, &ones}) {
    for (size_t len : lengths) {
      for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(testing::Message() << "length " << len << " offset " << offset);
        const uint8_t* p = data->data() + offset;
        EXPECT_EQ(orlinq_lwip_chksum(p, int(len)), reference(p, len));
      }
    }
  }
}

}  // namespace
