#include "net/adapter.h"

#include <string>

#include "common/log.h"

namespace orlinq::net {

Status setAdapterMtu(HostPort& host, Luid luid, std::uint32_t mtu, bool ipv6) {
  if (ipv6 && mtu < kMinIpv6Mtu) {
    log::line("the tunnel MTU " + std::to_string(mtu) + " is below IPv6's 1280: the adapter's IPv6 MTU is left as it is");
    ipv6 = false;
  }
  for (Family f : {Family::v4, Family::v6}) {
    if (f == Family::v6 && !ipv6) break;
    const char* what = f == Family::v4 ? "ipv4 mtu" : "ipv6 mtu";
    auto row = host.ipInterface(luid, f);
    if (!row) return row.error().wrap(what);
    row->mtu = mtu;
    if (Status st = host.setIpInterface(*row); !st) return st.error().wrap(what);
  }
  return {};
}

}  // namespace orlinq::net
