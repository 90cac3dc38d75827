// What the TLS connections of one outbound share: the trust store, and for
// the system's TLS (fingerprint "") the verifying client context (versions
// 1.2 and 1.3, ALPN, OpenSSL's own hello) and a cache of sessions to
// resume. Verification cannot be turned off.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "proxy/plan.h"
#include "proxy/stream/openssl_ptr.h"

namespace orlinq::proxy {

class TlsClient {
 public:
  static Result<std::unique_ptr<TlsClient>> create(const VlessPlan& vless);
  ~TlsClient();

  // A connection's state: SNI (a name only), the name or address the
  // certificate must carry, a session to resume if one is kept.
  Result<SslPtr> newConnection();

  // ALPN offered: "alpn" if given, else a browser's list for the transport;
  // over WebSocket only "http/1.1" (the upgrade is HTTP/1.1).
  static std::vector<std::string> alpnFor(const VlessPlan& vless);

  // The trusted certificates (REALITY checks the real site against them).
  X509_STORE* trustStore() const { return SSL_CTX_get_cert_store(ctx_.get()); }

 private:
  TlsClient() = default;
  static int onNewSession(SSL* ssl, SSL_SESSION* session);

  SslCtxPtr ctx_;
  std::string name_;  // the server name, or the address as text
  bool nameIsAddress_ = false;
  // Newest last; each is used once (TLS 1.3 tickets are single-use).
  std::deque<SslSessionPtr> sessions_;
  static constexpr size_t kSessions = 8;
};

}  // namespace orlinq::proxy
