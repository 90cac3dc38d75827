#include "net/dns_filter.h"

#include <optional>

namespace orlinq::net {

Result<std::unique_ptr<FilterSession>> blockDnsOutside(HostPort& host, Luid adapter) {
  auto program = host.programPath();
  if (!program) return program.error().wrap("program file");
  auto session = host.openFilterSession();
  if (!session) return session.error();
  FilterSession& s = **session;
  if (auto st = s.begin(); !st) return st.error().wrap("begin");
  if (auto st = s.addSublayer(kDnsFilterSublayer, "Orlinq DNS", kDnsFilterSublayerWeight); !st)
    return st.error().wrap("sublayer");
  const FilterLayer layers[] = {FilterLayer::connectV4, FilterLayer::connectV6, FilterLayer::recvAcceptV4,
                                FilterLayer::recvAcceptV6};
  for (FilterLayer layer : layers) {
    for (std::uint16_t port : kDnsPorts) {
      const FilterRule through{"Orlinq DNS through the adapter", layer, true, 15, port, adapter, std::nullopt,
                               false, false, std::nullopt};
      const FilterRule loopback{"Orlinq DNS over loopback", layer, true, 15, port, std::nullopt, std::nullopt,
                                true, false, std::nullopt};
      const FilterRule helper{"Orlinq DNS of the helper", layer, true, 14, port, std::nullopt, *program,
                              false, false, std::nullopt};
      const FilterRule block{"Orlinq DNS elsewhere", layer, false, 0, port, std::nullopt, std::nullopt,
                             false, true, std::nullopt};
      for (const FilterRule& rule : {through, loopback, helper, block}) {
        if (auto st = s.addFilter(kDnsFilterSublayer, rule); !st) return st.error().wrap("filter");
      }
    }
  }
  if (auto st = s.commit(); !st) return st.error().wrap("commit");
  return std::move(*session);
}

}  // namespace orlinq::net
