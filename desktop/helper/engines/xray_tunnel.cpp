#include "helper/engines/xray_tunnel.h"

#include "helper/engines/xray_config.h"
#include "proxy/config.h"
#include "proxy/plan.h"

namespace orlinq {

void XrayTunnel::close() {
  if (inst_) (void)inst_->close();
  inst_.reset();
}

TunnelResult startXray(std::string_view outbound, const PrefixList& prefixes,
                       const XrayDeps& deps) {
  auto proxyOutbound = cleanOutbound(outbound, deps.resolve);
  if (!proxyOutbound) return proxyOutbound.error();
  auto document = xrayJSON(*proxyOutbound, prefixes);
  if (!document) return document.error();

  auto config = proxy::readConfig(*document);
  if (!config) return config.error().wrap("xray config");
  auto plan = proxy::build(*config);
  if (!plan) return plan.error().wrap("xray config");

  auto inst = proxy::create(*plan, deps.host);
  if (!inst) return inst.error().wrap("xray");
  if (auto st = (*inst)->start(); !st) {
    (void)(*inst)->close();
    return st.error().wrap("xray");
  }
  return std::unique_ptr<Tunnel>(new XrayTunnel(std::move(*inst)));
}

}  // namespace orlinq
