#include "tls13/tests/reality_server.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

namespace orlinq::tls13::testing {
namespace {

constexpr size_t kSessionId = 4 + 2 + 32 + 1;

// HKDF-SHA256 through OpenSSL's KDF object, a path apart from the client's.
Bytes hkdf(ByteView ikm, ByteView salt, const char* info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
      OSSL_PARAM_construct_end()};
  Bytes out(32);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  return out;
}

// The client's X25519 share from the key_share extension.
Bytes x25519Share(SSL* ssl) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, 51, &data, &len) != 1) return {};
  Reader r(ByteView(data, len));
  auto list = r.block(2);
  if (!list) return {};
  Reader l(*list);
  while (l.left() > 0) {
    auto group = l.u16();
    auto key = l.block(2);
    if (!key) return {};
    if (*group == 0x001d && key->size() == 32) return Bytes(key->begin(), key->end());
  }
  return {};
}

// One Ed25519 key and certificate for the whole process, made at first
// use: the client checks only the HMAC over the public key, so nothing
// calls for a new key per connection.
struct Temporary {
  PkeyPtr key;
  std::array<uint8_t, 32> publicKey{};
  Bytes der;  // ends in the 64 signature bytes
};

const Temporary& temporary() {
  static const Temporary t = [] {
    Temporary made;
    made.key = makeKey(KeyKind::Ed25519);
    size_t len = made.publicKey.size();
    EVP_PKEY_get_raw_public_key(made.key.get(), made.publicKey.data(), &len);
    X509Ptr cert = makeCertificate(made.key.get(), "reality", "", made.key.get(), nullptr, false);
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(cert.get(), &der);
    made.der.assign(der, der + derLen);
    OPENSSL_free(der);
    return made;
  }();
  return t;
}

}  // namespace

RealityServer::RealityServer(RealityServerOptions o) : o_(std::move(o)) {
  ServerOptions so;
  so.cipherSuites = o_.cipherSuites;
  so.groups = o_.groups;
  so.key = o_.siteKey;
  so.cert = o_.siteCert;
  so.onClientHello = [this](SSL* ssl) { return onClientHello(ssl); };
  so.context = o_.context;
  server_ = std::make_unique<Server>(so);
  SSL_set_msg_callback(server_->ssl(), [](int writeP, int, int type, const void* buf, size_t len,
                                          SSL*, void* arg) {
    auto* self = static_cast<RealityServer*>(arg);
    const auto* b = static_cast<const uint8_t*>(buf);
    if (!writeP && type == SSL3_RT_HANDSHAKE && len > 0 && b[0] == 1 && self->hello_.empty())
      self->hello_.assign(b, b + len);
  });
  SSL_set_msg_callback_arg(server_->ssl(), this);
}

int RealityServer::onClientHello(SSL* ssl) {
  if (o_.plainTls) {
    authenticated_ = true;
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  const unsigned char* sid = nullptr;
  if (SSL_client_hello_get0_session_id(ssl, &sid) != 32 || hello_.size() < kSessionId + 32)
    return SSL_CLIENT_HELLO_SUCCESS;
  Bytes share = x25519Share(ssl);
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, o_.privateKey.data(), 32));
  PkeyPtr peer(share.empty() ? nullptr
                             : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share.data(), 32));
  if (!peer) return SSL_CLIENT_HELLO_SUCCESS;
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  Bytes shared(32);
  size_t n = shared.size();
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, peer.get());
  const bool derived = EVP_PKEY_derive(dctx, shared.data(), &n) == 1;
  EVP_PKEY_CTX_free(dctx);
  if (!derived) return SSL_CLIENT_HELLO_SUCCESS;
  const ByteView random(hello_.data() + 6, 32);
  Bytes authKey = hkdf(shared, random.first(20), "REALITY");

  Bytes aad = hello_;
  std::memset(aad.data() + kSessionId, 0, 32);
  uint8_t plain[16];
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool opened = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, authKey.data(), random.data() + 20) == 1 &&
                EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                EVP_DecryptUpdate(c, plain, &len, sid, 16) == 1 &&
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(sid + 16)) == 1 &&
                EVP_DecryptFinal_ex(c, plain + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!opened) return SSL_CLIENT_HELLO_SUCCESS;
  const std::array<uint8_t, 3> version{plain[0], plain[1], plain[2]};
  const uint32_t when = uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7];
  std::array<uint8_t, 8> shortId;
  std::memcpy(shortId.data(), plain + 8, 8);
  const uint32_t diff = when > o_.now ? when - o_.now : o_.now - when;
  if (version < o_.minVersion || diff > o_.maxTimeDiff || !o_.shortIds.count(shortId))
    return SSL_CLIENT_HELLO_SUCCESS;

  // The process's Ed25519 certificate with its signature bytes replaced by
  // the HMAC of its public key: the client checks only that.
  const Temporary& t = temporary();
  Bytes der = t.der;
  unsigned int macLen = 0;
  HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), t.publicKey.data(), t.publicKey.size(),
       der.data() + der.size() - 64, &macLen);
  const unsigned char* p = der.data();
  cert_.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  SSL_certs_clear(ssl);  // not the real site's certificate
  SSL_use_certificate(ssl, cert_.get());
  SSL_use_PrivateKey(ssl, t.key.get());

  // OpenSSL signs only with an algorithm the client listed, and a browser's
  // list has no Ed25519: the test server rewrites its parsed view of the
  // list (not the transcript, which already holds the hello as sent) so
  // that the last entry reads Ed25519.
  const unsigned char* sigalgs = nullptr;
  size_t sigLen = 0;
  if (SSL_client_hello_get0_ext(ssl, 13, &sigalgs, &sigLen) == 1 && sigLen >= 4) {
    auto* w = const_cast<unsigned char*>(sigalgs);
    w[sigLen - 2] = 0x08;
    w[sigLen - 1] = 0x07;
  }
  authenticated_ = true;
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace orlinq::tls13::testing
