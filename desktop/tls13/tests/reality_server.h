// A REALITY server for tests, on OpenSSL's own TLS 1.3 server: it reads the
// raw ClientHello, opens the sealed session ID and, for a client it accepts
// (version, clock, short ID within its limits), presents an Ed25519
// certificate whose signature is the HMAC under the shared key. Everyone
// else gets the "real site's" certificate.
#pragma once

#include <array>
#include <set>
#include <string>

#include "tls13/tests/test_server.h"

namespace orlinq::tls13::testing {

struct RealityServerOptions {
  std::array<uint8_t, 32> privateKey{};
  std::set<std::array<uint8_t, 8>> shortIds;
  uint32_t now = 0;            // the server's clock
  uint32_t maxTimeDiff = 60;   // seconds either way
  std::array<uint8_t, 3> minVersion{26, 3, 27};
  std::string cipherSuites = "TLS_AES_128_GCM_SHA256";
  // The groups in the server's order of preference: by default a current
  // server's, which picks the hybrid whenever it is offered.
  std::string groups = "X25519MLKEM768:X25519:P-256:P-384";
  EVP_PKEY* siteKey = nullptr;  // the real site's
  X509* siteCert = nullptr;
  // No REALITY: every client is served, with the site's certificate, as
  // an ordinary TLS 1.3 server serves it.
  bool plainTls = false;
  // A context shared by every connection (makeServerContext with the suites
  // and groups above); without it each connection makes its own.
  SSL_CTX* context = nullptr;
};

class RealityServer {
 public:
  explicit RealityServer(RealityServerOptions o);
  Server& tls() { return *server_; }
  bool authenticated() const { return authenticated_; }
  X509* presented() const { return cert_.get(); }

 private:
  int onClientHello(SSL* ssl);

  RealityServerOptions o_;
  Bytes hello_;
  bool authenticated_ = false;
  X509Ptr cert_;
  std::unique_ptr<Server> server_;
};

}  // namespace orlinq::tls13::testing
