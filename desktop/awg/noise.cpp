#include "awg/noise.h"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "awg/messages.h"

namespace orlinq::awg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chaining key and hash every handshake starts from, and the hash mixed
// with the responder's static key.
struct Initial {
  Bytes32 ck, h;
  Initial() {
    ck = hash({bytes(kConstruction)});
    h = hash({ck, bytes(kIdentifier)});
  }
};
const Initial& initial() {
  static const Initial i;
  return i;
}

void mixHash(Key& h, std::span<const std::uint8_t> data) { h = Key(hash({h, data})); }

void mixKey(Key& ck, std::span<const std::uint8_t> input) {
  Bytes32 next;
  kdf(ck, input, &next);
  ck = Key(next);
  sodium_memzero(next.data(), 32);
}

// ck, k = KDF2(ck, dh)
void mixKeyWithOut(Key& ck, Key& k, std::span<const std::uint8_t> input) {
  Bytes32 a, b;
  kdf(ck, input, &a, &b);
  ck = Key(a);
  k = Key(b);
  sodium_memzero(a.data(), 32);
  sodium_memzero(b.data(), 32);
}

SessionKeys derive(const Handshake& hs, bool initiator) {
  Bytes32 first, second;
  kdf(hs.chainingKey, {}, &first, &second);
  SessionKeys s;
  s.send = Key(initiator ? first : second);
  s.receive = Key(initiator ? second : first);
  s.localIndex = hs.localIndex;
  s.remoteIndex = hs.remoteIndex;
  s.initiator = initiator;
  sodium_memzero(first.data(), 32);
  sodium_memzero(second.data(), 32);
  return s;
}

}  // namespace

void Identity::set(const Key& priv) {
  privateKey = priv;
  publicKey = publicKeyOf(priv);
  mac1Key = Key(hash({bytes(kLabelMac1), publicKey}));
  cookieKey = Key(hash({bytes(kLabelCookie), publicKey}));
  present = true;
}

void Identity::clear() {
  privateKey.clear();
  publicKey.clear();
  mac1Key.clear();
  cookieKey.clear();
  present = false;
}

void Handshake::clear() {
  stage = HandshakeStage::none;
  hash.clear();
  chainingKey.clear();
  ephemeralPrivate.clear();
  remoteEphemeral.clear();
  localIndex = remoteIndex = 0;
}

Timestamp tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::uint64_t s = 0x400000000000000aull + std::uint64_t(secs.count());
  std::uint32_t n = std::uint32_t(nanos) & ~0xffffffu;
  Timestamp t;
  for (int i = 0; i < 8; ++i) t[i] = std::uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = std::uint8_t(n >> (24 - 8 * i));
  return t;
}

bool initiationCreate(std::uint8_t* msg, std::uint32_t type, Handshake& hs, const Identity& self,
                      const PeerKeys& peer, std::uint32_t localIndex) {
  hs.clear();
  hs.chainingKey = Key(initial().ck);
  hs.hash = Key(initial().h);
  mixHash(hs.hash, peer.remoteStatic);

  std::memset(msg, 0, kInitiationSize);
  put32(msg, type);
  put32(msg + initiation::sender, localIndex);
  hs.ephemeralPrivate = generatePrivateKey();
  Key ephemeralPublic = publicKeyOf(hs.ephemeralPrivate);
  std::memcpy(msg + initiation::ephemeral, ephemeralPublic.data(), 32);
  mixKey(hs.chainingKey, ephemeralPublic);
  mixHash(hs.hash, ephemeralPublic);

  Key shared, k;
  if (!dh(shared, hs.ephemeralPrivate, peer.remoteStatic)) return false;
  mixKeyWithOut(hs.chainingKey, k, shared);
  aeadSeal(msg + initiation::encryptedStatic, k, 0, self.publicKey, hs.hash);
  mixHash(hs.hash, {msg + initiation::encryptedStatic, 48});

  if (peer.staticStatic.isZero()) return false;
  mixKeyWithOut(hs.chainingKey, k, peer.staticStatic);
  Timestamp ts = tai64nNow();
  aeadSeal(msg + initiation::encryptedTimestamp, k, 0, ts, hs.hash);
  mixHash(hs.hash, {msg + initiation::encryptedTimestamp, 28});

  hs.localIndex = localIndex;
  hs.stage = HandshakeStage::initiationSent;
  return true;
}

namespace noise_detail {

bool consumeWith(const std::uint8_t* msg, const Identity& self, ReceivedInitiation& out) {
  if (!self.present) return false;
  Handshake& hs = out.hs;
  hs.chainingKey = Key(initial().ck);
  hs.hash = Key(initial().h);
  mixHash(hs.hash, self.publicKey);
  std::memcpy(hs.remoteEphemeral.data(), msg + initiation::ephemeral, 32);
  mixKey(hs.chainingKey, hs.remoteEphemeral);
  mixHash(hs.hash, hs.remoteEphemeral);

  Key shared, k;
  if (!dh(shared, self.privateKey, hs.remoteEphemeral)) return false;
  mixKeyWithOut(hs.chainingKey, k, shared);
  if (!aeadOpen(out.remoteStatic.data(), k, 0, {msg + initiation::encryptedStatic, 48}, hs.hash))
    return false;
  mixHash(hs.hash, {msg + initiation::encryptedStatic, 48});
  hs.remoteIndex = get32(msg + initiation::sender);
  return true;
}

bool finishInitiation(const std::uint8_t* msg, const Key& staticStatic, ReceivedInitiation& out) {
  Handshake& hs = out.hs;
  if (staticStatic.isZero()) return false;
  Key k;
  mixKeyWithOut(hs.chainingKey, k, staticStatic);
  if (!aeadOpen(out.timestamp.data(), k, 0, {msg + initiation::encryptedTimestamp, 28}, hs.hash))
    return false;
  mixHash(hs.hash, {msg + initiation::encryptedTimestamp, 28});
  return true;
}

}  // namespace noise_detail

std::optional<SessionKeys> responseCreate(std::uint8_t* msg, std::uint32_t type, Handshake& hs,
                                          const PeerKeys& peer, std::uint32_t localIndex) {
  std::memset(msg, 0, kResponseSize);
  put32(msg, type);
  put32(msg + response::sender, localIndex);
  put32(msg + response::receiver, hs.remoteIndex);
  hs.ephemeralPrivate = generatePrivateKey();
  Key ephemeralPublic = publicKeyOf(hs.ephemeralPrivate);
  std::memcpy(msg + response::ephemeral, ephemeralPublic.data(), 32);
  mixKey(hs.chainingKey, ephemeralPublic);
  mixHash(hs.hash, ephemeralPublic);

  Key shared;
  if (!dh(shared, hs.ephemeralPrivate, hs.remoteEphemeral)) return std::nullopt;
  mixKey(hs.chainingKey, shared);
  if (!dh(shared, hs.ephemeralPrivate, peer.remoteStatic)) return std::nullopt;
  mixKey(hs.chainingKey, shared);

  Bytes32 c, t, k;
  kdf(hs.chainingKey, peer.presharedKey, &c, &t, &k);
  hs.chainingKey = Key(c);
  mixHash(hs.hash, t);
  Key key(k);
  sodium_memzero(c.data(), 32);
  sodium_memzero(t.data(), 32);
  sodium_memzero(k.data(), 32);
  aeadSeal(msg + response::encryptedEmpty, key, 0, {}, hs.hash);
  mixHash(hs.hash, {msg + response::encryptedEmpty, 16});

  hs.localIndex = localIndex;
  hs.stage = HandshakeStage::responseSent;
  SessionKeys s = derive(hs, false);
  hs.clear();
  return s;
}

std::optional<SessionKeys> responseConsume(const std::uint8_t* msg, Handshake& hs,
                                           const Identity& self, const PeerKeys& peer) {
  if (hs.stage != HandshakeStage::initiationSent) return std::nullopt;
  if (get32(msg + response::receiver) != hs.localIndex) return std::nullopt;
  // Work on copies: a forged response must leave the handshake usable.
  Key ck = hs.chainingKey, h = hs.hash;
  Key remoteEphemeral;
  std::memcpy(remoteEphemeral.data(), msg + response::ephemeral, 32);
  mixKey(ck, remoteEphemeral);
  mixHash(h, remoteEphemeral);
  Key shared;
  if (!dh(shared, hs.ephemeralPrivate, remoteEphemeral)) return std::nullopt;
  mixKey(ck, shared);
  if (!dh(shared, self.privateKey, remoteEphemeral)) return std::nullopt;
  mixKey(ck, shared);

  Bytes32 c, t, k;
  kdf(ck, peer.presharedKey, &c, &t, &k);
  ck = Key(c);
  mixHash(h, t);
  Key key(k);
  sodium_memzero(c.data(), 32);
  sodium_memzero(t.data(), 32);
  sodium_memzero(k.data(), 32);
  std::uint8_t empty[1];
  if (!aeadOpen(empty, key, 0, {msg + response::encryptedEmpty, 16}, h)) return std::nullopt;

  hs.chainingKey = ck;
  hs.remoteIndex = get32(msg + response::sender);
  SessionKeys s = derive(hs, true);
  hs.clear();
  return s;
}

}  // namespace orlinq::awg
