// The outbound's TLS client against an OpenSSL server on loopback: the
// certificate verifies against SSL_CERT_FILE, and a second connection
// resumes the first one's session, with TLS 1.3 and with TLS 1.2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "proxy/stream/tls_client.h"

namespace orlinq::proxy {
namespace {

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// A self-signed certificate for vless.test, written to `pem`; the server's
// context with it.
SslCtxPtr serverContext(const std::string& pem, int maxVersion) {
  std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vless.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:vless.test"));
  X509_add_ext(cert.get(), san.get(), -1);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  FILE* f = std::fopen(pem.c_str(), "w");
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  return ctx;
}

TEST(TlsResume, SecondConnectionResumes) {
  const std::string pem = "/tmp/orlinq-tls-resume-" + std::to_string(getpid()) + ".pem";
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SslCtxPtr server = serverContext(pem, version);
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread serve([&] {
      for (int i = 0; i < 2; ++i) {
        Fd conn{::accept(listener.fd, nullptr, nullptr)};
        SslPtr ssl(SSL_new(server.get()));
        SSL_set_fd(ssl.get(), conn.fd);
        if (SSL_accept(ssl.get()) == 1) SSL_write(ssl.get(), "x", 1);
        SSL_shutdown(ssl.get());
      }
    });

    setenv("SSL_CERT_FILE", pem.c_str(), 1);
    VlessPlan plan;
    plan.address = *parseIP("127.0.0.1");
    plan.security = Security::Tls;
    plan.tls.serverName = "vless.test";
    plan.tls.fingerprint = "chrome";
    auto client = TlsClient::create(plan);
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(client) << client.error().text();
    for (bool resumed : {false, true}) {
      Fd conn{::socket(AF_INET, SOCK_STREAM, 0)};
      ASSERT_EQ(::connect(conn.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      auto ssl = (*client)->newConnection();
      ASSERT_TRUE(ssl);
      SSL_set_fd(ssl->get(), conn.fd);
      ASSERT_EQ(SSL_connect(ssl->get()), 1) << takeOpenSslError("") << " " << version;
      char byte = 0;
      EXPECT_EQ(SSL_read(ssl->get(), &byte, 1), 1);  // the tickets come before it
      EXPECT_EQ(SSL_version(ssl->get()), version);
      EXPECT_EQ(SSL_session_reused(ssl->get()) == 1, resumed) << version;
      // As the stream ends a connection without a TLS error.
      SSL_set_shutdown(ssl->get(), SSL_SENT_SHUTDOWN);
    }
    serve.join();
  }
  std::remove(pem.c_str());
}

}  // namespace
}  // namespace orlinq::proxy
