#include "tls13/reality.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <chrono>

#include "tls13/alert.h"

namespace orlinq::tls13::reality {
namespace {

constexpr size_t kRandomOffset = 4 + 2;

}  // namespace

Result<Secret> authKey(const KeyShare& x25519Share, ByteView serverPublicKey, ByteView helloRandom) {
  if (x25519Share.group() != group::kX25519 || helloRandom.size() != 32)
    return Error("reality: needs the X25519 share and the 32-byte random");
  auto shared = x25519Share.derive(serverPublicKey);
  if (!shared) return Error("reality: bad server public key");
  Secret prk = hkdfExtract(HashAlg::Sha256, helloRandom.first(20), *shared);
  return hkdfExpand(HashAlg::Sha256, prk, view("REALITY"), 32);
}

Status sealSessionId(Bytes& hello, ByteView key, uint32_t unixTime,
                     const std::array<uint8_t, 8>& shortId, Version v) {
  if (hello.size() < kSessionIdOffset + 32 || hello[kSessionIdOffset - 1] != 32)
    return Error("reality: the hello has no 32-byte session ID");
  ByteView random(hello.data() + kRandomOffset, 32);
  uint8_t plain[16] = {v.major, v.minor, v.patch, 0,
                       static_cast<uint8_t>(unixTime >> 24), static_cast<uint8_t>(unixTime >> 16),
                       static_cast<uint8_t>(unixTime >> 8), static_cast<uint8_t>(unixTime)};
  std::copy(shortId.begin(), shortId.end(), plain + 8);
  std::fill_n(hello.begin() + kSessionIdOffset, 32, 0);
  auto aead = Aead::make(AeadAlg::Aes256Gcm, key);
  if (!aead) return Error("reality: " + aead.error().text());
  Bytes sealed;
  auto st = aead->seal(random.subspan(20), hello, ByteView(plain, sizeof plain), sealed);
  OPENSSL_cleanse(plain, sizeof plain);
  if (!st) return Error("reality: " + st.error().text());
  std::copy(sealed.begin(), sealed.end(), hello.begin() + kSessionIdOffset);
  return {};
}

bool certificateProves(X509* cert, ByteView key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub || !EVP_PKEY_is_a(pub, "ED25519")) return false;
  uint8_t raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pub, raw, &n) != 1 || n != sizeof raw) return false;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (!signature || ASN1_STRING_length(signature) != 64) return false;
  Bytes mac(64);
  unsigned int macLen = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), raw, sizeof raw, mac.data(), &macLen);
  return macLen == 64 && CRYPTO_memcmp(mac.data(), ASN1_STRING_get0_data(signature), 64) == 0;
}

void configure(ClientOptions& options, Params params) {
  auto key = std::make_shared<Secret>();
  options.acceptEd25519 = true;
  options.sealSessionId = [key, params](Bytes& hello, const KeyShare& share) -> Status {
    if (hello.size() < kRandomOffset + 32) return Error("reality: short hello");
    auto k = authKey(share, params.serverPublicKey, ByteView(hello.data() + kRandomOffset, 32));
    if (!k) return k.error();
    *key = std::move(*k);
    const uint32_t now = params.now
                             ? params.now()
                             : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
    return sealSessionId(hello, *key, now, params.shortId, params.version);
  };
  options.checkCertificate = [key](const CertificateChain& chain) -> Status {
    const bool proves = !key->empty() && !chain.empty() && certificateProves(chain[0].get(), *key);
    key->clear();  // needed for nothing else
    if (!proves)
      return tlsError(Alert::BadCertificate,
                      "reality: the server did not prove itself (the real site answered)");
    return {};
  };
}

}  // namespace orlinq::tls13::reality
