// The "tls" security with a browser's fingerprint: TLS 1.3 on our own
// client, whose hello is the browser's (GREASE, the post-quantum key share,
// the extension order shuffled per connection), the server's certificate
// checked for the server name (or the address) against the trust store,
// ALPN as configured. Session tickets are dropped: a browser's first visit
// resumes nothing, and a resumed hello would look like no browser's.
// A server that speaks only TLS 1.2 is refused with the way out named.
#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "proxy/plan.h"
#include "proxy/stream/tls13_stream.h"

namespace orlinq::proxy {

class BrowserTlsStream final : public Tls13Stream {
 public:
  // `trust` outlives the stream.
  BrowserTlsStream(std::shared_ptr<TcpStream> tcp, const VlessPlan& plan, X509_STORE* trust)
      : Tls13Stream(std::move(tcp), "tls"), plan_(plan), trust_(trust) {}

 private:
  Result<tls13::ClientOptions> clientOptions() override;
  Error handshakeFailed(Error e) override;
  // The name the certificate must carry: the server name, else the address.
  std::string name() const;

  const VlessPlan& plan_;
  X509_STORE* trust_;
};

}  // namespace orlinq::proxy
