#include "proxy/stream/tls_shape.h"

#include "proxy/stream/openssl_ptr.h"

namespace orlinq::proxy {
namespace {

// Chrome without what OpenSSL 3.0 cannot send: GREASE values, the
// X25519MLKEM768 group and share, ML-DSA signature algorithms, certificate
// compression, application settings, ECH GREASE, and a shuffled extension
// order.
constexpr HelloShape kChrome = {
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA",
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "X25519:P-256:P-384",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512",
    true,
    true,
};

// Firefox without its second key share (P-256 beside X25519), its
// delegated credentials and record size limit extensions.
constexpr HelloShape kFirefox = {
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA1:RSA+SHA1",
    true,
    false,
};

// Safari (macOS and iOS) without GREASE and its 3DES suites, which
// OpenSSL no longer offers at its default security level.
constexpr HelloShape kSafari = {
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    "X25519:P-256:P-384:P-521",
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512",
    true,
    true,
};

}  // namespace

Result<const HelloShape*> helloShape(const std::string& fingerprint) {
  if (fingerprint.empty()) return static_cast<const HelloShape*>(nullptr);
  for (const char* name : {"chrome", "edge", "android", "360", "qq", "random", "randomized", "randomizednoalpn"})
    if (fingerprint == name) return &kChrome;
  if (fingerprint == "firefox") return &kFirefox;
  if (fingerprint == "safari" || fingerprint == "ios") return &kSafari;
  return Error("fingerprint \"" + fingerprint + "\" is not one this engine can shape");
}

Status applyShape(SSL_CTX* ctx, const HelloShape& s) {
  if (SSL_CTX_set_cipher_list(ctx, s.ciphers12) != 1 || SSL_CTX_set_ciphersuites(ctx, s.suites13) != 1 ||
      SSL_CTX_set1_groups_list(ctx, s.groups) != 1 || SSL_CTX_set1_sigalgs_list(ctx, s.sigalgs) != 1)
    return Error("client hello shape: " + takeOpenSslError("refused by the library"));
  // OpenSSL's own extensions a browser does not send.
  SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
  if (s.statusRequest) SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
  // Asks for the timestamps only: a server without them is still accepted.
  if (s.certificateTimestamps && SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1)
    return Error("client hello shape: " + takeOpenSslError("certificate timestamps refused"));
  return Status();
}

}  // namespace orlinq::proxy
