#include "proxy/stream/tls_shape.h"

namespace orlinq::proxy {

Result<TlsClientKind> tlsClientFor(const std::string& fingerprint) {
  if (fingerprint.empty()) return TlsClientKind::System;
  for (const char* name : {"chrome", "edge", "android", "360", "qq", "random", "randomized", "randomizednoalpn"})
    if (fingerprint == name) return TlsClientKind::Chrome;
  return Error("is not one this engine can shape (\"chrome\", a browser built on Chromium, or \"\" for "
               "the system's TLS)");
}

}  // namespace orlinq::proxy
