#include "net/filter_set.h"

namespace orlinq::net {

Result<std::unique_ptr<FilterSession>> openFilterSet(
    HostPort& host, const Sublayer& sublayer,
    const std::function<std::vector<FilterRule>(const std::string& program)>& rules) {
  auto program = host.programPath();
  if (!program) return program.error().wrap("program file");
  auto session = host.openFilterSession();
  if (!session) return session.error();
  FilterSession& s = **session;
  if (auto st = s.begin(); !st) return st.error().wrap("begin");
  if (auto st = s.addSublayer(sublayer.key, sublayer.name, sublayer.weight); !st)
    return st.error().wrap("sublayer");
  for (const FilterRule& rule : rules(*program)) {
    if (auto st = s.addFilter(sublayer.key, rule); !st) return st.error().wrap("filter");
  }
  if (auto st = s.commit(); !st) return st.error().wrap("commit");
  return std::move(*session);
}

}  // namespace orlinq::net
