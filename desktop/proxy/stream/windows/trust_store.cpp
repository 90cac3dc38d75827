// The system's root certificates, copied into the client's X509 store once
// per outbound.
#include <windows.h>
#include <wincrypt.h>

#include "proxy/stream/trust_store.h"

#include <openssl/err.h>

#include "proxy/stream/openssl_ptr.h"

namespace orlinq::proxy {

Status loadTrustStore(SSL_CTX* ctx) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (!system) return Error("trust store: the system's root store cannot be opened", int(GetLastError()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system, nullptr); c;
       c = CertEnumCertificatesInStore(system, c)) {
    const unsigned char* p = c->pbCertEncoded;
    X509Ptr cert(d2i_X509(nullptr, &p, long(c->cbCertEncoded)));
    // A certificate OpenSSL cannot read, or one already there, is skipped.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
  if (added == 0) return Error("trust store: the system's root store holds no usable certificate");
  return Status();
}

}  // namespace orlinq::proxy
