// REALITY over a TCP stream, with our own TLS 1.3 client: a Chrome-shaped
// hello whose session ID carries the sealed token, and a server that must
// prove itself with the HMAC-signed certificate. A server that does not is
// the real site: if its certificate is valid for the server name, the stream
// visits it as a browser would (the spiderX path) and then fails; nothing of
// the relay's is ever sent to it.
#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "proxy/plan.h"
#include "proxy/stream/tls13_stream.h"

namespace orlinq::proxy {

class RealityStream final : public Tls13Stream {
 public:
  // `trust` verifies the real site's certificate; it outlives the stream.
  RealityStream(std::shared_ptr<TcpStream> tcp, const RealityPlan& plan, X509_STORE* trust)
      : Tls13Stream(std::move(tcp), "reality"), plan_(plan), trust_(trust) {}

  // The request line and headers a browser sends for the spiderX path.
  static std::string spiderRequest(const RealityPlan& plan);

 private:
  Result<tls13::ClientOptions> clientOptions() override;
  void connected(Handler done) override;
  void awaitSiteAnswer(Handler done);

  const RealityPlan& plan_;
  X509_STORE* trust_;
  std::shared_ptr<bool> realSite_ = std::make_shared<bool>(false);
};

}  // namespace orlinq::proxy
