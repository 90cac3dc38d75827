#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy/stream/openssl_ptr.h"
#include "proxy/stream/trust_store.h"

namespace orlinq::proxy {
namespace {

int certificatesIn(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  return objects ? sk_X509_OBJECT_num(objects) : 0;
}

#ifdef _WIN32
TEST(TrustStore, SystemRootsAreLoaded) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  auto st = loadTrustStore(ctx.get());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GT(certificatesIn(ctx.get()), 0);
}
#else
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
