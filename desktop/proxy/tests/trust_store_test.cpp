#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/stream/openssl_ptr.h"
#include "proxy/stream/trust_store.h"

#ifdef _WIN32
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>

#endif

namespace orlinq::proxy {
namespace {

#ifdef _WIN32
// Certificates made here: a CA of the test's own, and leaves it (or
// another CA) issued. The system's chain engine judges them, with the
// test's CA as its only root, or with the system's own roots.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Issued {
  KeyPtr key{EVP_EC_gen("P-256")};
  tls13::X509Ptr cert{X509_new()};
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a leaf for `host`.
Issued issue(const char* name, const Issued* issuer, long fromDays = -1, long toDays = 30) {
  Issued out;
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), toDays * 86400);
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (issuer) {
    const std::string san = std::string("DNS:") + name;
    addExtension(c, signer, NID_subject_alt_name, san.c_str());
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
  } else {
    addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

tls13::CertificateChain chainOf(const Issued& leaf) {
  X509_up_ref(leaf.cert.get());
  tls13::CertificateChain chain;
  chain.emplace_back(leaf.cert.get());
  return chain;
}

// What the system does not trust is refused, whether the server sends its
// CA or not. Wine's chain engine sees only the roots of the Linux host it
// runs on, so the accepting path is left to a real Windows; and the reason
// it gives varies with Wine, so only the refusal is checked here.
TEST(TrustStore, TheSystemChainEngineRefusesWhatItDoesNotTrust) {
  const Issued ca = issue("Orlinq Test CA", nullptr);
  const Issued leaf = issue("vless.test", &ca);
  tls13::CertificateChain withCa = chainOf(leaf);  // then the CA
  X509_up_ref(ca.cert.get());
  withCa.emplace_back(ca.cert.get());
  tls13::CertificateChain leafAlone = chainOf(leaf);
  for (const tls13::CertificateChain* chain : {&withCa, &leafAlone}) {
    Status st = trustCheck(nullptr, "vless.test")(*chain);
    ASSERT_FALSE(st) << chain->size();
    EXPECT_EQ(st.error().text().rfind("tls: certificate refused: ", 0), 0u) << st.error().text();
  }
}

// OpenSSL's handshakes are judged by the same engine: a server whose chain
// the system does not trust fails with OpenSSL's error for it.
TEST(TrustStore, OpenSslHandshakesAreJudgedByTheSystem) {
  const Issued ca = issue("Orlinq Test CA", nullptr);
  const Issued leaf = issue("vless.test", &ca);
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(server.get(), leaf.cert.get());
  SSL_CTX_use_PrivateKey(server.get(), leaf.key.get());
  SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  ASSERT_TRUE(loadTrustStore(client.get()));
  SslPtr s(SSL_new(server.get())), c(SSL_new(client.get()));
  SSL_set1_host(c.get(), "vless.test");
  BIO *toServer = nullptr, *toClient = nullptr;
  BIO_new_bio_pair(&toServer, 0, &toClient, 0);
  SSL_set_bio(s.get(), toServer, toServer);
  SSL_set_bio(c.get(), toClient, toClient);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  int clientDone = -1;
  for (int i = 0; i < 20 && clientDone != 1; ++i) {
    clientDone = SSL_do_handshake(c.get());
    SSL_do_handshake(s.get());
    if (clientDone <= 0 && SSL_get_error(c.get(), clientDone) == SSL_ERROR_SSL) break;
  }
  EXPECT_NE(clientDone, 1);
  EXPECT_NE(SSL_get_verify_result(c.get()), X509_V_OK);
}
#else
int certificatesIn(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  return objects ? sk_X509_OBJECT_num(objects) : 0;
}

TEST(TrustStore, CertFileReplacesTheDefaultsAndMustBeReadable) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto st = loadTrustStore(ctx.get());
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("/nonexistent/ca.pem"), std::string::npos) << st.error().text();
  EXPECT_EQ(certificatesIn(ctx.get()), 0);
}
#endif

}  // namespace
}  // namespace orlinq::proxy
