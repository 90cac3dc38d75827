// Which client runs a "tls" outbound's handshake, by its "fingerprint": ""
// takes the system's TLS (OpenSSL, with its own hello); Chrome and the
// browsers built on Chromium, and the random choices, take our own TLS 1.3
// client with Chrome's hello. No other browser's hello is built, so any
// other name is refused rather than sent as a hello of no browser's.
#pragma once

#include <string>

#include "common/error.h"

namespace orlinq::proxy {

enum class TlsClientKind { System, Chrome };

Result<TlsClientKind> tlsClientFor(const std::string& fingerprint);

}  // namespace orlinq::proxy
