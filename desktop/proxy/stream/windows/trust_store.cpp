// The system's trust on Windows: its chain engine judges every server
// chain, for OpenSSL's handshakes (through the verify callback, in place
// of OpenSSL's own chain building) and for our own client.
#include <windows.h>
#include <wincrypt.h>

#include "proxy/stream/trust_store.h"

#include <openssl/x509v3.h>

#include "proxy/stream/openssl_ptr.h"
#include "proxy/stream/windows/chain_check.h"
#include "tls13/alert.h"

namespace orlinq::proxy {
namespace {

// The name OpenSSL was told to check (SSL_set1_host or the address).
std::string expectedName(X509_VERIFY_PARAM* param) {
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  std::string out = ip ? ip : "";
  OPENSSL_free(ip);
  return out;
}

// OpenSSL's error for our verdict, so that the handshake's failure names it.
int verifyError(const Error& e, bool address) {
  switch (static_cast<tls13::Alert>(e.code())) {
    case tls13::Alert::UnknownCa: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case tls13::Alert::CertificateExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
    default: break;
  }
  if (e.text().find("mismatch") != std::string::npos)
    return address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

int verifyBySystem(X509_STORE_CTX* ctx, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return 0;
  tls13::CertificateChain chain;
  X509_up_ref(leaf);
  chain.emplace_back(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (X509_cmp(c, leaf) == 0) continue;
    X509_up_ref(c);
    chain.emplace_back(c);
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const std::string name = expectedName(param);
  Status st = trustCheck(nullptr, name)(chain);
  if (st) return 1;
  X509_STORE_CTX_set_error(ctx, verifyError(st.error(), X509_VERIFY_PARAM_get0_host(param, 0) == nullptr));
  return 0;
}

}  // namespace

Status loadTrustStore(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, &verifyBySystem, nullptr);
  return Status();
}

tls13::CertificateCheck trustCheck(X509_STORE*, std::string host) {
  return [host = std::move(host)](const tls13::CertificateChain& chain) -> Status {
    if (Status st = systemChainCheck(nullptr, chain); !st) return st;
    return tls13::checkLeaf(chain[0].get(), host);
  };
}

}  // namespace orlinq::proxy
