#include "net/dns_filter.h"

#include <optional>

#include "net/filter_set.h"

namespace orlinq::net {

Result<std::unique_ptr<FilterSession>> blockDnsOutside(HostPort& host, Luid adapter) {
  const Sublayer sublayer{kDnsFilterSublayer, "Orlinq DNS", kDnsFilterSublayerWeight};
  return openFilterSet(host, sublayer, [adapter](const std::string& program) {
    std::vector<FilterRule> rules;
    for (FilterLayer layer : {FilterLayer::connectV4, FilterLayer::connectV6, FilterLayer::recvAcceptV4,
                              FilterLayer::recvAcceptV6}) {
      for (std::uint16_t port : kDnsPorts) {
        rules.push_back({"Orlinq DNS through the adapter", layer, true, 15, port, adapter, std::nullopt, false,
                         false, std::nullopt});
        rules.push_back({"Orlinq DNS over loopback", layer, true, 15, port, std::nullopt, std::nullopt, true,
                         false, std::nullopt});
        rules.push_back({"Orlinq DNS of the helper", layer, true, 14, port, std::nullopt, program, false, false,
                         std::nullopt});
        rules.push_back({"Orlinq DNS elsewhere", layer, false, 0, port, std::nullopt, std::nullopt, false, true,
                         std::nullopt});
      }
    }
    return rules;
  });
}

}  // namespace orlinq::net
