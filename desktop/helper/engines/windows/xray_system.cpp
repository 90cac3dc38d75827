#include "helper/engines/xray_system.h"

#include "helper/engines/engines.h"

namespace orlinq {

std::function<TunnelResult(std::string_view, const PrefixList&)> systemStartXray() {
  return [](std::string_view outbound, const PrefixList& prefixes) -> TunnelResult {
    if (auto doc = planXray(outbound, prefixes); !doc) return doc.error();
    return Error("the xray engine is not available");
  };
}

}  // namespace orlinq
