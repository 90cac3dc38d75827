// The certificates a TLS client trusts, and the check of a server's chain.
// On Linux: OpenSSL's default verify paths (the distribution's CA bundle),
// or only the file SSL_CERT_FILE names when it is set. On Windows: the
// system's own chain engine, which knows what the ROOT store alone does not
// (roots pushed by policy, the certificates the system distrusts), for the
// system's TLS as for our own client.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "common/error.h"
#include "tls13/certificate.h"

namespace orlinq::proxy {

// Makes the client context trust what the system trusts.
Status loadTrustStore(SSL_CTX* ctx);

// The check of a server's chain for `host` (a DNS name, or an address as
// text), with the leaf's own checks (tls13::checkLeaf). `store` is the one
// loadTrustStore filled; on Windows it is not used.
tls13::CertificateCheck trustCheck(X509_STORE* store, std::string host);

}  // namespace orlinq::proxy
