#include "helper/engines/engines.h"

#include "helper/engines/awg_config.h"
#include "helper/engines/xray_config.h"

#include "common/wipe.h"

namespace orlinq {

Result<AWGPlan> planAWG(const AWGConfig& config, const Resolver& resolve) {
  AWGPlan plan;
  plan.mtu = config.mtu < 576 || config.mtu > 1500 ? 1280 : config.mtu;
  if (config.port < 1 || config.port > 65535) return Error("invalid port");
  auto address = parsePrefix(config.address);
  if (!address) return Error("invalid address");
  plan.address = std::move(*address);
  auto dns = parseIP(config.dns, Zone::Allowed);
  plan.dns = dns ? std::move(*dns) : IPAddr::v4({1, 1, 1, 1});
  auto server = lookupIP(config.host, resolve);
  if (!server) return server.error();
  plan.server = std::move(*server);
  auto text = awgUAPI(config, plan.server, static_cast<uint16_t>(config.port));
  if (!text) return text.error();
  plan.uapi = std::move(*text);
  return plan;
}

Result<std::string> planXray(std::string_view outbound, const PrefixList& prefixes,
                             const Resolver& resolve) {
  auto proxy = cleanOutbound(outbound, resolve);
  if (!proxy) return proxy.error();
  return xrayJSON(*proxy, prefixes);
}

Engines defaultEngines() {
  Engines e;
  e.startAWG = [](const AWGConfig& config, const PrefixList&) -> TunnelResult {
    auto plan = planAWG(config);
    if (!plan) return plan.error();
    wipe(plan->uapi);  // it holds the private key
    return Error("the awg engine is not available");
  };
  e.startXray = [](std::string_view outbound, const PrefixList& prefixes) -> TunnelResult {
    if (auto doc = planXray(outbound, prefixes); !doc) return doc.error();
    return Error("the xray engine is not available");
  };
  return e;
}

}  // namespace orlinq
