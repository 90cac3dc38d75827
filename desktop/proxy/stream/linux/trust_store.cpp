#include "proxy/stream/trust_store.h"

#include <cstdlib>
#include <string>

#include "proxy/stream/openssl_ptr.h"

namespace orlinq::proxy {

Status loadTrustStore(SSL_CTX* ctx) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (SSL_CTX_load_verify_file(ctx, file) != 1)
      return Error("trust store " + std::string(file) + ": " + takeOpenSslError("cannot be read"));
    return Status();
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return Error("trust store: " + takeOpenSslError("default paths cannot be read"));
  return Status();
}

tls13::CertificateCheck trustCheck(X509_STORE* store, std::string host) {
  return tls13::storeCheck(store, std::move(host));
}

}  // namespace orlinq::proxy
