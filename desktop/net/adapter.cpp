#include "net/adapter.h"

#include <string>

#include "common/log.h"

namespace orlinq::net {

Result<bool> hasIpv6(HostPort& host, Luid luid) {
  auto v6 = host.ipInterface(luid, Family::v6);
  if (v6) return true;
  if (!notFound(v6.error())) return v6.error().wrap("ipv6 interface");
  return false;
}

Result<bool> waitForAdapter(HostPort& host, Luid luid, const Pause& pause) {
  for (int attempt = 1;; ++attempt) {
    auto v4 = host.ipInterface(luid, Family::v4);
    if (v4) break;
    if (!notFound(v4.error()) || attempt == kAdapterReadAttempts) return v4.error().wrap("ipv4 interface");
    pause(kAdapterReadPause);
  }
  auto ipv6 = hasIpv6(host, luid);
  if (ipv6 && !*ipv6) log::line("the adapter has no IPv6: its IPv6 settings, DNS servers and routes are skipped");
  return ipv6;
}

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
