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
  if (auto st = s.addSublayer(kDnsFilterSublayer, "Orlinq DNS", 0xFFFF); !st) return st.error().wrap("sublayer");
  const FilterLayer layers[] = {FilterLayer::connectV4, FilterLayer::connectV6, FilterLayer::recvAcceptV4,
                                FilterLayer::recvAcceptV6};
  for (FilterLayer layer : layers) {
    FilterRule through{"Orlinq DNS through the adapter", layer, true, 15, 53, adapter, std::nullopt};
    FilterRule helper{"Orlinq DNS of the helper", layer, true, 14, 53, std::nullopt, *program};
    FilterRule block{"Orlinq DNS elsewhere", layer, false, 0, 53, std::nullopt, std::nullopt};
    for (const FilterRule& rule : {through, helper, block}) {
      if (auto st = s.addFilter(kDnsFilterSublayer, rule); !st) return st.error().wrap("filter");
    }
  }
  if (auto st = s.commit(); !st) return st.error().wrap("commit");
  return std::move(*session);
}

}  // namespace orlinq::net
