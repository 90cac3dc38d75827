#include "proxy/quic_initial.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace orlinq::proxy {
namespace {

constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr size_t kMaxConnectionId = 20;
constexpr size_t kTag = 16;
constexpr size_t kSample = 16;

// HKDF-Expand-Label of TLS 1.3 with SHA-256, empty context, for outputs of
// one hash block at most (all that Initial keys need).
bool expandLabel(const uint8_t (&secret)[32], std::string_view label, uint8_t* out, size_t n) {
  uint8_t info[2 + 1 + 6 + 32 + 1 + 1];
  size_t len = 0;
  info[len++] = 0;
  info[len++] = static_cast<uint8_t>(n);
  info[len++] = static_cast<uint8_t>(6 + label.size());
  std::memcpy(info + len, "tls13 ", 6);
  len += 6;
  std::memcpy(info + len, label.data(), label.size());
  len += label.size();
  info[len++] = 0;  // context
  info[len++] = 1;  // the first (only) block
  uint8_t block[32];
  unsigned got = 0;
  if (!HMAC(EVP_sha256(), secret, sizeof secret, info, len, block, &got) || got != 32) return false;
  std::memcpy(out, block, n);
  return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

// AES-128 of one block: the header protection mask.
bool headerMask(const uint8_t (&hp)[16], const uint8_t* sample, uint8_t (&mask)[16]) {
  CipherCtx ctx = newCtx();
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), mask, &n, sample, kSample) == 1 && n == 16;
}

// AES-128-GCM open of `sealed` (the tag at its end) with `aad`.
bool open(const QuicInitialKeys& k, const uint8_t (&nonce)[12], std::span<const uint8_t> aad,
          std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  size_t textLen = sealed.size() - kTag;
  out.resize(textLen);
  CipherCtx ctx = newCtx();
  int n = 0;
  uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + textLen, kTag);
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.key, nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(textLen)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) == 1;
}

}  // namespace

bool readQuicVarint(std::span<const uint8_t> data, size_t& at, uint64_t& value) {
  if (at >= data.size()) return false;
  size_t len = size_t{1} << (data[at] >> 6);
  if (data.size() - at < len) return false;
  value = data[at] & 0x3f;
  for (size_t i = 1; i < len; ++i) value = value << 8 | data[at + i];
  at += len;
  return true;
}

std::optional<QuicInitialKeys> quicClientInitialKeys(uint32_t version,
                                                     std::span<const uint8_t> dcid) {
  if (version != kQuicV1 && version != kQuicV2) return std::nullopt;
  const bool v2 = version == kQuicV2;
  uint8_t initial[32], client[32];
  unsigned got = 0;
  if (!HMAC(EVP_sha256(), v2 ? kSaltV2 : kSaltV1, sizeof kSaltV1, dcid.data(), dcid.size(),
            initial, &got) || got != 32)
    return std::nullopt;
  QuicInitialKeys k;
  if (!expandLabel(initial, "client in", client, 32) ||
      !expandLabel(client, v2 ? "quicv2 key" : "quic key", k.key, 16) ||
      !expandLabel(client, v2 ? "quicv2 iv" : "quic iv", k.iv, 12) ||
      !expandLabel(client, v2 ? "quicv2 hp" : "quic hp", k.hp, 16))
    return std::nullopt;
  return k;
}

const std::optional<QuicInitialKeys>& QuicKeyCache::get(uint32_t v, std::span<const uint8_t> id) {
  if (derived > 0 && v == version && std::equal(id.begin(), id.end(), dcid.begin(), dcid.end()))
    return keys;
  ++derived;
  version = v;
  dcid.assign(id.begin(), id.end());
  keys = quicClientInitialKeys(v, id);
  return keys;
}

QuicLongPacket readQuicLongPacket(std::span<const uint8_t> data) {
  QuicKeyCache keys;
  return readQuicLongPacket(data, keys);
}

QuicLongPacket readQuicLongPacket(std::span<const uint8_t> data, QuicKeyCache& cache) {
  QuicLongPacket p;
  // Form bit, version, and both connection IDs with their lengths.
  if (data.size() < 7 || !(data[0] & 0x80)) return p;
  uint32_t version = uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4];
  if (version != kQuicV1 && version != kQuicV2) return p;
  size_t at = 5;
  size_t dcidLen = data[at++];
  if (dcidLen > kMaxConnectionId || data.size() - at < dcidLen + 1) return p;
  auto dcid = data.subspan(at, dcidLen);
  at += dcidLen;
  size_t scidLen = data[at++];
  if (scidLen > kMaxConnectionId || data.size() - at < scidLen) return p;
  at += scidLen;
  // Types by version: Initial, 0-RTT, Handshake carry a Length; Retry does
  // not, and ends what can be read of the datagram.
  unsigned type = data[0] >> 4 & 3;
  const unsigned initialType = version == kQuicV2 ? 1 : 0;
  const unsigned retryType = version == kQuicV2 ? 0 : 3;
  if (type == retryType) return p;
  p.initial = type == initialType;
  uint64_t n = 0;
  if (p.initial) {
    if (!readQuicVarint(data, at, n) || data.size() - at < n) return {};
    at += n;  // the token
  }
  if (!readQuicVarint(data, at, n) || data.size() - at < n) return {};
  const size_t pnOffset = at;
  p.size = pnOffset + n;
  if (!p.initial) return p;

  // Header protection: the sample starts four bytes past the packet
  // number's start, whatever its length; there must be room for the longest
  // packet number and the tag too.
  if (n < 4 + kSample) return p;
  const auto& keys = cache.get(version, dcid);
  uint8_t mask[16];
  if (!keys || !headerMask(keys->hp, data.data() + pnOffset + 4, mask)) return p;
  std::vector<uint8_t> header(data.begin(), data.begin() + pnOffset + 4);
  header[0] ^= mask[0] & 0x0f;
  size_t pnLen = (header[0] & 3) + 1;
  header.resize(pnOffset + pnLen);
  uint8_t nonce[12];
  std::memcpy(nonce, keys->iv, 12);
  uint64_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] ^= mask[1 + i];
    pn = pn << 8 | header[pnOffset + i];
  }
  // The first packets of a connection are numbered from 0, so the truncated
  // number is the full one.
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  auto sealed = data.subspan(pnOffset + pnLen, n - pnLen);
  if (sealed.size() < kTag) return p;
  p.opened = open(*keys, nonce, header, sealed, p.frames);
  if (!p.opened) p.frames.clear();
  return p;
}

}  // namespace orlinq::proxy
