// The ClientHello's shape for a browser name: what OpenSSL lets a client
// choose (cipher suites and their order, groups, signature algorithms, and
// the status request and certificate timestamp extensions). An empty name
// keeps OpenSSL's own ClientHello.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "common/error.h"

namespace orlinq::proxy {

struct HelloShape {
  const char* ciphers12;  // TLS 1.2 suites, OpenSSL's names, in order
  const char* suites13;   // TLS 1.3 suites, in order
  const char* groups;     // the first is the one key share sent
  const char* sigalgs;
  bool statusRequest;
  bool certificateTimestamps;
};

// The shape for a "fingerprint" value; null for "" (the library's own).
// Names of browsers built on Chromium, and the random ones, take Chrome's
// shape; "ios" Safari's; any other name is refused.
Result<const HelloShape*> helloShape(const std::string& fingerprint);

// Applies a shape to a client context.
Status applyShape(SSL_CTX* ctx, const HelloShape& shape);

}  // namespace orlinq::proxy
