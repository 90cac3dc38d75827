#include "awg/crypto/primitives.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace orlinq::awg {

Key::~Key() { clear(); }
void Key::clear() { sodium_memzero(b.data(), b.size()); }
bool Key::isZero() const { return sodium_is_zero(b.data(), b.size()) == 1; }
bool Key::operator==(const Key& o) const { return sodium_memcmp(b.data(), o.b.data(), 32) == 0; }

void cryptoInit() {
  if (sodium_init() < 0) std::abort();
}

void randomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

std::uint32_t randomUniform(std::uint32_t upperExclusive) {
  return upperExclusive == 0 ? 0 : randombytes_uniform(upperExclusive);
}

Key generatePrivateKey() {
  Key k;
  randombytes_buf(k.data(), 32);
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

Key publicKeyOf(const Key& privateKey) {
  Key pub;
  crypto_scalarmult_base(pub.data(), privateKey.data());
  return pub;
}

bool dh(Key& out, const Key& privateKey, const Key& publicKey) {
  return crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) == 0;
}

namespace {
void nonce12(std::uint8_t* n, std::uint64_t counter) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = std::uint8_t(counter >> (8 * i));
}
}  // namespace

void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter,
              std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  std::uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, n, key.data());
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter,
              std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  if (sealed.size() < 16) return false;
  std::uint8_t n[12];
  nonce12(n, counter);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                   ad.data(), ad.size(), n, key.data()) == 0;
}

void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce24, key.data());
}

bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad) {
  if (sealed.size() < 16) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce24,
                                                    key.data()) == 0;
}

}  // namespace orlinq::awg
