// The primitives the TLS 1.3 client is made of, over OpenSSL's libcrypto:
// hashes and the running transcript, HMAC and HKDF (with TLS 1.3's labels),
// the three AEADs and the key-share groups. Every key lives in a Secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "common/error.h"
#include "tls13/bytes.h"

namespace orlinq::tls13 {

enum class HashAlg { Sha256, Sha384 };
size_t hashSize(HashAlg h);
const EVP_MD* evpMd(HashAlg h);
Bytes digest(HashAlg h, ByteView data);

struct EvpMdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct EvpPkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The running hash of the handshake messages.
class Transcript {
 public:
  explicit Transcript(HashAlg h);
  void add(ByteView message);
  Bytes hash() const;  // of everything added so far
  HashAlg alg() const { return alg_; }

 private:
  HashAlg alg_;
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx_;
};

Secret hmac(HashAlg h, ByteView key, ByteView data);
Secret hkdfExtract(HashAlg h, ByteView salt, ByteView ikm);
Secret hkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
Secret hkdfExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context,
                       size_t length);

bool randomBytes(uint8_t* out, size_t n);

enum class AeadAlg { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
size_t aeadKeySize(AeadAlg a);
constexpr size_t kAeadNonceSize = 12;
constexpr size_t kAeadTagSize = 16;

// One AEAD key; seal appends ciphertext and tag, open checks the tag.
class Aead {
 public:
  static Result<Aead> make(AeadAlg alg, ByteView key);
  Status seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) const;
  // Seals where it lies: `record` holds the plaintext, then room for the
  // tag; the ciphertext takes the plaintext's place and the tag the room.
  Status sealInPlace(ByteView nonce, ByteView aad, std::span<uint8_t> record) const;
  // False when the tag does not match (nothing is appended then).
  bool open(ByteView nonce, ByteView aad, ByteView sealed, Bytes& out) const;
  // Opens `sealed` where it lies: the plaintext takes its front, all but the
  // tag. False when the tag does not match (the bytes are wiped then).
  bool openInPlace(ByteView nonce, ByteView aad, std::span<uint8_t> sealed) const;
  // Replaces the key in the context already set up (the algorithm stays):
  // a KeyUpdate allocates no new cipher context. The old key is wiped at
  // once.
  Status rekey(AeadAlg alg, ByteView key);

 private:
  Aead(const EVP_CIPHER* cipher, Secret key) : cipher_(cipher), key_(std::move(key)) {}
  // Sets up the context for sealing (1) or opening (0) under `nonce`.
  bool init(int direction, ByteView nonce) const;

  const EVP_CIPHER* cipher_;
  Secret key_;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx_{EVP_CIPHER_CTX_new()};
  // The cipher is set up once per direction; later records set only the
  // nonce, and a new key goes into the same context.
  mutable int keyedFor_ = -1;  // 1 sealing, 0 opening
  mutable bool keyPending_ = true;
};

namespace group {
constexpr uint16_t kSecp256r1 = 0x0017;
constexpr uint16_t kSecp384r1 = 0x0018;
constexpr uint16_t kX25519 = 0x001d;
// ML-KEM-768 and X25519 together; the ML-KEM part comes first in the shares
// and in the shared secret.
constexpr uint16_t kX25519MLKEM768 = 0x11ec;
}  // namespace group

// Sizes of the hybrid group's parts.
constexpr size_t kMlKem768EncapsulationKeySize = 1184;
constexpr size_t kMlKem768CiphertextSize = 1088;
constexpr size_t kMlKemSharedSecretSize = 32;
constexpr size_t kX25519KeySize = 32;

// An ephemeral key for one key-share group. For X25519MLKEM768 it is a pair:
// an ML-KEM-768 decapsulation key (held by libcrypto, which wipes it when the
// key is freed) and an X25519 key.
class KeyShare {
 public:
  static Result<KeyShare> generate(uint16_t group);
  // An X25519 share from a known private key (for fixed test vectors).
  static Result<KeyShare> x25519FromPrivate(ByteView privateKey);
  uint16_t group() const { return group_; }
  const Bytes& publicKey() const { return public_; }
  // The shared secret with the peer's share; refuses malformed shares.
  Result<Secret> derive(ByteView peer) const;
  const EVP_PKEY* key() const { return key_.get(); }

 private:
  Result<Secret> deriveHybrid(ByteView peer) const;

  uint16_t group_ = 0;
  PkeyPtr key_;    // X25519 or EC; the X25519 part of the hybrid
  PkeyPtr mlKem_;  // the ML-KEM-768 part of the hybrid
  Bytes public_;
};

// X25519 of a raw private key and a raw public key (32 bytes each).
Result<Secret> x25519(ByteView privateKey, ByteView publicKey);

}  // namespace orlinq::tls13
