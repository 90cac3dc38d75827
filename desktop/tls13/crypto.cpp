/*
 * Wraps OpenSSL for the handshake and the record layer: hashing, key derivation, record encryption
 * and key agreement. HMAC underlies HKDF extract and expand, and hkdfExpandLabel adds the TLS 1.3
 * label format on top. An Aead keeps one cipher context for many records and loads a key into it
 * only when the direction or the key changes. A KeyShare holds the private keys from generate
 * until derive combines them with the server's share. Key shares that cannot be used end as TLS
 * alerts, whereas most local faults are plain errors.
 */
#include "tls13/crypto.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "tls13/alert.h"

namespace orlinq::tls13 {

size_t hashSize(HashAlg h) { return h == HashAlg::Sha256 ? 32 : 48; }

const EVP_MD* evpMd(HashAlg h) { return h == HashAlg::Sha256 ? EVP_sha256() : EVP_sha384(); }

// Hashes the data in one call, for cases where no running transcript is needed, such as the hash
// of the first ClientHello after a retry.
Bytes digest(HashAlg h, ByteView data) {
  Bytes out(hashSize(h));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, evpMd(h), nullptr);
  return out;
}

Transcript::Transcript(HashAlg h) : alg_(h), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), evpMd(h), nullptr);
}

void Transcript::add(ByteView m) { EVP_DigestUpdate(ctx_.get(), m.data(), m.size()); }

// Finishing a digest ends its context, so a copy is finished instead. The running hash can then
// take more messages and be read at several points of the handshake.
Bytes Transcript::hash() const {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  Bytes out(hashSize(alg_));
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &n);
  return out;
}

Secret hmac(HashAlg h, ByteView key, ByteView data) {
  Secret out(hashSize(h));
  unsigned int n = 0;
  // An empty key still needs a valid pointer.
  static const uint8_t kNone = 0;
  HMAC(evpMd(h), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), out.data(), &n);
  return out;
}

Secret hkdfExtract(HashAlg h, ByteView salt, ByteView ikm) {
  Bytes zeros;
  // HKDF treats a missing salt as a block of zeros as long as the hash. The view points into
  // zeros, which is declared outside this block so that it lives until hmac returns.
  if (salt.empty()) {
    zeros.assign(hashSize(h), 0);
    salt = zeros;
  }
  return hmac(h, salt, ikm);
}

// Builds the output from blocks, each an HMAC over the previous block, the info and a counter from
// 1. With SHA-256 and a length of 48, the first turn copies 32 bytes and the second 16. The
// counter is a single byte, so the length may be at most 255 hash sizes.
Secret hkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t length) {
  Secret out(length);
  Secret t;
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    Bytes in(t.view().begin(), t.view().end());
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = hmac(h, prk, in);
    // The input holds the previous block, which is itself part of the key output, so it is wiped
    // before its memory is released.
    OPENSSL_cleanse(in.data(), in.size());
    size_t n = std::min(t.size(), length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return out;
}

// The label with its prefix and the context must each fit a one-byte length. For the label "key",
// an empty context and a length of 16, full has 9 bytes and info has 13: 0, 16, 9, the text, then
// 0.
Secret hkdfExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context,
                       size_t length) {
  // HkdfLabel: length (2 bytes), "tls13 " + label (1-byte length), context
  // (1-byte length).
  const std::string full = "tls13 " + std::string(label);
  Bytes info(2 + 1 + full.size() + 1 + context.size());
  info[0] = static_cast<uint8_t>(length >> 8);
  info[1] = static_cast<uint8_t>(length);
  info[2] = static_cast<uint8_t>(full.size());
  std::memcpy(info.data() + 3, full.data(), full.size());
  info[3 + full.size()] = static_cast<uint8_t>(context.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!context.empty()) std::memcpy(info.data() + 4 + full.size(), context.data(), context.size());
  return hkdfExpand(h, secret, info, length);
}

// RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
bool randomBytes(uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

size_t aeadKeySize(AeadAlg a) { return a == AeadAlg::Aes128Gcm ? 16 : 32; }

namespace {

// OpenSSL returns the same pointer for an algorithm on each call, which lets rekey compare ciphers
// by address.
const EVP_CIPHER* evpCipher(AeadAlg a) {
  return a == AeadAlg::Aes128Gcm   ? EVP_aes_128_gcm()
         : a == AeadAlg::Aes256Gcm ? EVP_aes_256_gcm()
                                   : EVP_chacha20_poly1305();
}

}  // namespace

// Only the key's size is checked and the key stored; OpenSSL first gets it in init, when the
// direction is known.
Result<Aead> Aead::make(AeadAlg alg, ByteView key) {
  if (key.size() != aeadKeySize(alg)) return Error("aead: wrong key size");
  Aead a(evpCipher(alg), Secret(key));
  if (!a.ctx_) return Error("aead: out of memory");
  return a;
}

// Appends the ciphertext and tag to out and, on failure, cuts out back to its old size. The plain
// view must not point into out, because growing out may move its storage.
Status Aead::seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) const {
  const size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + kAeadTagSize);
  auto st = sealInPlace(nonce, aad, std::span<uint8_t>(out.data() + at, out.size() - at));
  if (!st) out.resize(at);
  return st;
}

// The record is the plaintext followed by kAeadTagSize spare bytes, where the tag is written. The
// nonce must not repeat under one key, and choosing it is left to the caller.
Status Aead::sealInPlace(ByteView nonce, ByteView aad, std::span<uint8_t> record) const {
  if (nonce.size() != kAeadNonceSize || record.size() < kAeadTagSize) return Error("aead: seal failed");
  EVP_CIPHER_CTX* c = ctx_.get();
  const size_t plainSize = record.size() - kAeadTagSize;
  int n = 0;
  // The ciphers encrypt with input and output at the same address.
  if (!init(1, nonce) ||
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c, record.data(), &n, record.data(), static_cast<int>(plainSize)) != 1 ||
      EVP_EncryptFinal_ex(c, record.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, record.data() + plainSize) != 1) {
    // A failed seal may leave the buffer half encrypted, so it is wiped. Resetting keyedFor_ makes
    // the next call set up cipher and key from the start.
    OPENSSL_cleanse(record.data(), record.size());
    keyedFor_ = -1;
    return Error("aead: seal failed");
  }
  return {};
}

// Prepares the context for one record. The first seal after a rekey passes both key and nonce;
// later ones pass only the nonce, which avoids repeating the key setup.
bool Aead::init(int direction, ByteView nonce) const {
  // A new direction sets the cipher up afresh; the same one keeps its
  // context and takes a new key, if there is one, with the nonce.
  const bool fresh = keyedFor_ != direction;
  const EVP_CIPHER* cipher = fresh ? cipher_ : nullptr;
  const uint8_t* key = fresh || keyPending_ ? key_.data() : nullptr;
  const int ok = direction == 1 ? EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, key, nonce.data())
                                : EVP_DecryptInit_ex(ctx_.get(), cipher, nullptr, key, nonce.data());
  // After a failure the context counts as unkeyed, so the next call loads cipher and key again.
  keyedFor_ = ok == 1 ? direction : -1;
  keyPending_ = ok != 1;
  return ok == 1;
}

// Only the stored key changes here; the context takes it at the next init. The cipher must stay
// the same, because init does not pass it again while the direction is unchanged.
Status Aead::rekey(AeadAlg alg, ByteView key) {
  if (evpCipher(alg) != cipher_) return Error("aead: a new key for another algorithm");
  if (key.size() != key_.size()) return Error("aead: wrong key size");
  std::memcpy(key_.data(), key.data(), key.size());
  keyPending_ = true;
  return {};
}

// Appends the plaintext to out. On success only the tag is cut off; on failure everything added is
// removed, so out keeps its old contents.
bool Aead::open(ByteView nonce, ByteView aad, ByteView sealed, Bytes& out) const {
  const size_t at = out.size();
  out.insert(out.end(), sealed.begin(), sealed.end());
  const bool ok = openInPlace(nonce, aad, std::span<uint8_t>(out).subspan(at));
  out.resize(ok ? out.size() - kAeadTagSize : at);
  return ok;
}

// Decrypts over the ciphertext. The plaintext is written before the final call checks the tag, so
// it may be used only when this returns true; on failure the whole buffer is wiped.
bool Aead::openInPlace(ByteView nonce, ByteView aad, std::span<uint8_t> sealed) const {
  if (nonce.size() != kAeadNonceSize || sealed.size() < kAeadTagSize) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const size_t plainSize = sealed.size() - kAeadTagSize;
  int n = 0;
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + plainSize, kAeadTagSize);
  // The ciphers decrypt with input and output at the same address.
  bool ok = init(0, nonce) &&
            EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, sealed.data(), &n, sealed.data(), static_cast<int>(plainSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c, sealed.data() + n, &n) == 1;
  if (!ok) OPENSSL_cleanse(sealed.data(), sealed.size());
  return ok;
}

namespace {

// A null result marks a group that is not a supported NIST curve, and generate relies on that to
// refuse it.
const char* ecName(uint16_t g) {
  return g == group::kSecp256r1 ? "P-256" : g == group::kSecp384r1 ? "P-384" : nullptr;
}

// An uncompressed point is one form byte and two coordinates: 1 + 2 * 32 = 65 for P-256 and 1 + 2
// * 48 = 97 for P-384. Any other group also gives 97, so the group must be known to be one of
// these two.
size_t ecPointSize(uint16_t g) { return g == group::kSecp256r1 ? 65 : 97; }

// Runs the key agreement shared by X25519 and the EC groups. The first EVP_PKEY_derive call only
// asks for the size, the second fills the buffer.
Result<Secret> deriveWith(const EVP_PKEY* mine, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(mine), nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return tlsError(Alert::IllegalParameter, "bad key share");
  Secret out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size())
    return tlsError(Alert::IllegalParameter, "bad key share");
  // The OR of the bytes is zero only if every byte is. X25519 gives such a secret for certain peer
  // keys whatever the private key is, so it is refused.
  uint8_t any = 0;
  for (size_t i = 0; i < out.size(); ++i) any |= out.data()[i];
  if (any == 0) return tlsError(Alert::IllegalParameter, "key share gives a zero secret");
  return out;
}

}  // namespace

Result<KeyShare> KeyShare::x25519FromPrivate(ByteView priv) {
  KeyShare k;
  k.group_ = group::kX25519;
  if (priv.size() != 32) return Error("key share: X25519 keys are 32 bytes");
  k.key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  size_t n = 32;
  k.public_.resize(n);
  if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &n) != 1)
    return Error("key share: bad X25519 key");
  return k;
}

// Makes a fresh key pair and its public key in the form sent on the wire. The hybrid group calls
// this function again for its X25519 half, so that share holds two private keys: key_ and mlKem_.
Result<KeyShare> KeyShare::generate(uint16_t g) {
  KeyShare k;
  k.group_ = g;
  if (g == group::kX25519MLKEM768) {
    // The encapsulation key first, then the X25519 public key.
    auto x = generate(group::kX25519);
    if (!x) return x.error();
    k.key_ = std::move(x->key_);
    k.mlKem_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-KEM-768"));
    k.public_.resize(kMlKem768EncapsulationKeySize);
    size_t n = 0;
    if (!k.mlKem_ ||
        EVP_PKEY_get_octet_string_param(k.mlKem_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        k.public_.data(), k.public_.size(), &n) != 1 ||
        n != kMlKem768EncapsulationKeySize)
      return Error("key share: ML-KEM-768 key generation failed");
    // The order is fixed by the group: 1184 bytes of ML-KEM key, then 32 of X25519, 1216 in all.
    k.public_.insert(k.public_.end(), x->public_.begin(), x->public_.end());
    return k;
  }
  if (g == group::kX25519) {
    k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    size_t n = 32;
    k.public_.resize(n);
    if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &n) != 1 || n != 32)
      return Error("key share: X25519 key generation failed");
    return k;
  }
  const char* name = ecName(g);
  if (!name) return Error("key share: unsupported group");
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name));
  k.public_.resize(ecPointSize(g));
  size_t n = 0;
  // The size check also makes sure that the point came out uncompressed, the form TLS 1.3 sends.
  if (!k.key_ ||
      EVP_PKEY_get_octet_string_param(k.key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      k.public_.data(), k.public_.size(), &n) != 1 ||
      n != k.public_.size())
    return Error("key share: EC key generation failed");
  return k;
}

// Turns the server's share into the shared secret. The peer bytes come straight from the network,
// so their size is checked for each kind of group before OpenSSL sees them.
Result<Secret> KeyShare::derive(ByteView peer) const {
  if (group_ == group::kX25519MLKEM768) return deriveHybrid(peer);
  PkeyPtr p;
  if (group_ == group::kX25519) {
    if (peer.size() != 32) return tlsError(Alert::IllegalParameter, "bad key share");
    p.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    // Only the uncompressed form is allowed; OpenSSL checks the point is on the curve.
    if (peer.size() != ecPointSize(group_) || peer[0] != 4)
      return tlsError(Alert::IllegalParameter, "bad key share");
    // The parameter list keeps a pointer to this string and does not copy it, so the string must
    // live until the key has been built.
    std::string name = ecName(group_);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer.data()),
                                          peer.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1)
      p.reset(raw);
  }
  if (!p) return tlsError(Alert::IllegalParameter, "bad key share");
  return deriveWith(key_.get(), p.get());
}

Result<Secret> KeyShare::deriveHybrid(ByteView peer) const {
  // The server's share: the ML-KEM ciphertext, then its X25519 public key.
  if (peer.size() != kMlKem768CiphertextSize + kX25519KeySize)
    return tlsError(Alert::IllegalParameter, "bad key share");
  // The size check above makes both slices valid: 1088 bytes of ciphertext and 32 of X25519 key.
  const ByteView ciphertext = peer.first(kMlKem768CiphertextSize);
  const ByteView x25519Peer = peer.subspan(kMlKem768CiphertextSize);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, mlKem_.get(), nullptr), EVP_PKEY_CTX_free);
  Secret out(kMlKemSharedSecretSize + kX25519KeySize);
  size_t n = kMlKemSharedSecretSize;
  // ML-KEM decapsulation does not fail on a forged ciphertext (it yields an
  // unrelated secret and the handshake fails at Finished); a failure here is
  // an internal fault.
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
      EVP_PKEY_decapsulate(ctx.get(), out.data(), &n, ciphertext.data(), ciphertext.size()) != 1 ||
      n != kMlKemSharedSecretSize)
    return tlsError(Alert::IllegalParameter, "bad key share");

  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, x25519Peer.data(), x25519Peer.size()));
  if (!p) return tlsError(Alert::IllegalParameter, "bad key share");
  auto classical = deriveWith(key_.get(), p.get());
  if (!classical) return classical.error();
  // The ML-KEM secret fills the first 32 bytes and the X25519 secret the last 32. Both sides must
  // use this order, or their handshake keys will differ.
  std::memcpy(out.data() + kMlKemSharedSecretSize, classical->data(), kX25519KeySize);
  return out;
}

// A plain X25519 agreement on raw keys, outside any KeyShare. Errors from deriveWith are rewritten
// as plain ones, so callers get no TLS alert from here.
Result<Secret> x25519(ByteView privateKey, ByteView publicKey) {
  if (privateKey.size() != 32 || publicKey.size() != 32) return Error("x25519: keys are 32 bytes");
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), 32));
  if (!mine || !peer) return Error("x25519: bad key");
  auto s = deriveWith(mine.get(), peer.get());
  if (!s) return Error("x25519: " + s.error().text().substr(5));
  return s;
}

}  // namespace orlinq::tls13
