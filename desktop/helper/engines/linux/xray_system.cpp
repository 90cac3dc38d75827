#include "helper/engines/xray_system.h"

#include <memory>

#include "helper/engines/lookup.h"
#include "helper/engines/xray_tunnel.h"
#include "proxy/linux/linux_host.h"

namespace orlinq {

std::function<TunnelResult(std::string_view, const PrefixList&)> systemStartXray(
    std::shared_ptr<net::Journal> journal) {
  return [host = std::make_shared<proxy::LinuxHost>(std::move(journal))](std::string_view outbound,
                                                       const PrefixList& prefixes) -> TunnelResult {
    return startXray(outbound, prefixes, XrayDeps{systemResolve, host});
  };
}

}  // namespace orlinq
