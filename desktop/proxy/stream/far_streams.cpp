#include "proxy/stream/far_streams.h"

#include "proxy/stream/browser_tls_stream.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/stream/tcp_stream.h"
#include "proxy/stream/tls_stream.h"
#include "proxy/stream/ws_stream.h"

namespace orlinq::proxy {

std::shared_ptr<FarStream> openFarStream(Context& ctx, const OutboundPlan& outbound,
                                         const netstack::Endpoint& direct) {
  if (outbound.kind != OutboundPlan::Kind::Vless) return std::make_shared<TcpStream>(ctx, direct);
  const VlessPlan& v = outbound.vless;
  auto tcp = std::make_shared<TcpStream>(ctx, netstack::Endpoint{v.address, v.port});
  std::shared_ptr<FarStream> s = tcp;
  if (v.security == Security::Tls) {
    TlsClient& client = *ctx.tls.at(&outbound);
    if (v.tls.fingerprint.empty()) s = std::make_shared<TlsStream>(tcp, client);
    else s = std::make_shared<BrowserTlsStream>(tcp, v, client.trustStore());
  }
  if (v.security == Security::Reality)
    s = std::make_shared<RealityStream>(tcp, v.reality, ctx.tls.at(&outbound)->trustStore());
  if (v.transport == Transport::WebSocket) s = std::make_shared<WsStream>(ctx.io, s, v);
  return s;
}

Status makeTlsClients(Context& ctx) {
  for (const OutboundPlan& out : ctx.plan.outbounds) {
    // REALITY needs the trust store too: for a real site's certificate.
    if (out.kind != OutboundPlan::Kind::Vless || out.vless.security == Security::None) continue;
    auto client = TlsClient::create(out.vless);
    if (!client) return client.error().wrap("outbound \"" + out.tag + "\"");
    ctx.tls.emplace(&out, std::move(*client));
  }
  return Status();
}

}  // namespace orlinq::proxy
