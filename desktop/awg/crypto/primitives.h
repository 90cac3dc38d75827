// The libsodium calls the protocol needs, with fixed-size key types that wipe
// themselves when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "awg/crypto/blake2s.h"

namespace orlinq::awg {

// 32 bytes of key material, wiped when destroyed or overwritten by clear().
struct Key {
  std::array<std::uint8_t, 32> b{};

  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  explicit Key(const Bytes32& bytes) : b(bytes) {}
  ~Key();
  void clear();
  bool isZero() const;
  const std::uint8_t* data() const { return b.data(); }
  std::uint8_t* data() { return b.data(); }
  operator std::span<const std::uint8_t>() const { return b; }
  bool operator==(const Key& o) const;  // constant time
};

// Calls sodium_init once; safe from any thread.
void cryptoInit();

void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomUniform(std::uint32_t upperExclusive);

// Clamped random private key; its public key.
Key generatePrivateKey();
Key publicKeyOf(const Key& privateKey);
// X25519; false when the result is all zero (a low-order point).
bool dh(Key& out, const Key& privateKey, const Key& publicKey);

// ChaCha20-Poly1305 (IETF) with a 96-bit nonce of 32 zero bits then the LE counter.
// seal writes plain.size()+16 bytes to out (out may equal plain).
void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter,
              std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
// open writes sealed.size()-16 bytes to out; false on authentication failure.
bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter,
              std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad);
bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad);

}  // namespace orlinq::awg
