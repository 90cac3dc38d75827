// The certificates a TLS client trusts: on Linux OpenSSL's default verify
// paths (the distribution's CA bundle), or only the file SSL_CERT_FILE names
// when it is set; on Windows the system's root certificate store.
#pragma once

#include <openssl/ssl.h>

#include "common/error.h"

namespace orlinq::proxy {

Status loadTrustStore(SSL_CTX* ctx);

}  // namespace orlinq::proxy
