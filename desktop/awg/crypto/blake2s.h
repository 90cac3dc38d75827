// BLAKE2s (RFC 7693) and the keyed hash, HMAC and HKDF built on it that the
// WireGuard handshake uses. libsodium has BLAKE2b only, so this is our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace orlinq::awg {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Incremental BLAKE2s; output length 1..32, optional key up to 32 bytes.
// The state is wiped on destruction since it may hold key material.
class Blake2s {
 public:
  explicit Blake2s(std::size_t outLen, std::span<const std::uint8_t> key = {});
  ~Blake2s();
  Blake2s(const Blake2s&) = delete;
  Blake2s& operator=(const Blake2s&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Writes outLen bytes; the object must not be used afterwards.
  void final(std::uint8_t* out);

 private:
  void compress(bool last);

  std::uint32_t h_[8];
  std::uint32_t t_[2] = {0, 0};
  std::uint8_t buf_[64];
  std::size_t bufLen_ = 0;
  std::size_t outLen_;
};

// HASH(a || b || ...) with a 32-byte output.
Bytes32 hash(std::initializer_list<std::span<const std::uint8_t>> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Bytes16 mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);
// HMAC-BLAKE2s (block 64 bytes) with a 32-byte output.
Bytes32 hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);
// KDF_n(key, input): writes n (1..3) 32-byte outputs. Intermediate values are wiped.
void kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, Bytes32* out1,
         Bytes32* out2 = nullptr, Bytes32* out3 = nullptr);

}  // namespace orlinq::awg
