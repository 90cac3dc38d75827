#include "proxy/stream/browser_tls_stream.h"

#include "common/ip.h"
#include "proxy/stream/tls_client.h"
#include "proxy/stream/trust_store.h"

namespace orlinq::proxy {

std::string BrowserTlsStream::name() const {
  return plan_.tls.serverName.empty() ? plan_.address.str() : plan_.tls.serverName;
}

Result<tls13::ClientOptions> BrowserTlsStream::clientOptions() {
  // Every name the configuration lets through here is Chrome or built on
  // Chromium.
  tls13::ClientOptions o;
  o.fingerprint = tls13::Fingerprint::Chrome;
  // A browser sends no server name for an address.
  const std::string host = name();
  if (!parseIP(host)) o.serverName = host;
  o.alpn = TlsClient::alpnFor(plan_);
  o.checkCertificate = trustCheck(trust_, host);
  return o;
}

Error BrowserTlsStream::handshakeFailed(Error e) {
  if (client_ && client_->alertSent() == tls13::Alert::ProtocolVersion)
    return Error("tls: the server " + name() + " chose a TLS version before 1.3, which the \"" +
                     plan_.tls.fingerprint +
                     "\" fingerprint does not speak; to reach it, set the outbound's \"fingerprint\" "
                     "to \"\" (the system's TLS)",
                 e.code());
  return e;
}

}  // namespace orlinq::proxy
