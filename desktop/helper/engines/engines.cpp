#include "helper/engines/engines.h"

#include <memory>

#include "helper/engines/awg_config.h"
#include "helper/engines/awg_system.h"
#include "helper/engines/xray_config.h"
#include "helper/engines/xray_system.h"
#include "common/paths.h"
#include "helper/engines/awg_tunnel.h"
#include "net/dns.h"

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
  auto awg = std::make_shared<const AwgDeps>(systemAwgDeps());
  e.startAWG = [awg](const AWGConfig& config, const PrefixList& v4) { return startAWG(config, v4, *awg); };
  e.ifaceBytes = [host = awg->host](const std::string& iface) {
    const net::InterfaceBytes b = net::ifaceBytes(*host, iface);
    return std::pair<uint64_t, uint64_t>(b.received, b.sent);
  };
  e.startXray = systemStartXray(awg->journal);
  e.recover = [awg](const std::string& dir) { recoverHost(*awg, joinPath(dir, kHostJournalName)); };
  return e;
}

}  // namespace orlinq
