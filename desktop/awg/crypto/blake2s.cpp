#include "awg/crypto/blake2s.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace orlinq::awg {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

Blake2s::Blake2s(std::size_t outLen, std::span<const std::uint8_t> key) : outLen_(outLen) {
  std::memcpy(h_, kIv, sizeof h_);
  h_[0] ^= 0x01010000u ^ (std::uint32_t(key.size()) << 8) ^ std::uint32_t(outLen);
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    bufLen_ = 64;
  }
}

Blake2s::~Blake2s() {
  sodium_memzero(h_, sizeof h_);
  sodium_memzero(buf_, sizeof buf_);
}

void Blake2s::compress(bool last) {
  std::uint32_t v[16], m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  sodium_memzero(v, sizeof v);
  sodium_memzero(m, sizeof m);
}

void Blake2s::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A full buffer is compressed only once more input follows, so the last
    // block is always compressed by final() with the last-block flag.
    if (bufLen_ == 64) {
      t_[0] += 64;
      if (t_[0] < 64) ++t_[1];
      compress(false);
      bufLen_ = 0;
    }
    std::size_t take = std::min<std::size_t>(64 - bufLen_, n);
    std::memcpy(buf_ + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::final(std::uint8_t* out) {
  t_[0] += std::uint32_t(bufLen_);
  if (t_[0] < bufLen_) ++t_[1];
  std::memset(buf_ + bufLen_, 0, 64 - bufLen_);
  compress(true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i) {
    full[4 * i] = std::uint8_t(h_[i]);
    full[4 * i + 1] = std::uint8_t(h_[i] >> 8);
    full[4 * i + 2] = std::uint8_t(h_[i] >> 16);
    full[4 * i + 3] = std::uint8_t(h_[i] >> 24);
  }
  std::memcpy(out, full, outLen_);
  sodium_memzero(full, sizeof full);
}

Bytes32 hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Blake2s b(32);
  for (auto p : parts) b.update(p);
  Bytes32 out;
  b.final(out.data());
  return out;
}

Bytes16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input) {
  Blake2s b(16, key);
  b.update(input);
  Bytes16 out;
  b.final(out.data());
  return out;
}

Bytes32 hmac(std::span<const std::uint8_t> key,
             std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::uint8_t block[64] = {};
  if (key.size() > 64) {
    Bytes32 k = hash({key});
    std::memcpy(block, k.data(), 32);
    sodium_memzero(k.data(), 32);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  Bytes32 inner;
  {
    Blake2s b(32);
    b.update(pad);
    for (auto p : parts) b.update(p);
    b.final(inner.data());
  }
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  Bytes32 out;
  {
    Blake2s b(32);
    b.update(pad);
    b.update(inner);
    b.final(out.data());
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner.data(), inner.size());
  return out;
}

void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Bytes32* out1,
         Bytes32* out2, Bytes32* out3) {
  Bytes32 prk = hmac(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  Bytes32 t1 = hmac(prk, {{&one, 1}});
  Bytes32 t2{}, t3{};
  if (out2 || out3) t2 = hmac(prk, {t1, {&two, 1}});
  if (out3) t3 = hmac(prk, {t2, {&three, 1}});
  *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  sodium_memzero(prk.data(), 32);
  sodium_memzero(t1.data(), 32);
  sodium_memzero(t2.data(), 32);
  sodium_memzero(t3.data(), 32);
}

}  // namespace orlinq::awg
