#include "net/interface.h"

namespace orlinq::net {

Status setAddresses(HostPort& host, Luid luid, Family family, std::span<const IPPrefix> addresses) {
  auto table = host.unicastAddresses(family);
  if (!table) return table.error();
  for (const UnicastAddress& row : *table) {
    if (row.luid == luid) (void)host.deleteUnicastAddress(row);
  }
  for (const IPPrefix& a : addresses) {
    if (familyOf(a.addr) != family) continue;
    if (Status st = host.addUnicastAddress(luid, a); !st) return st;
  }
  return {};
}

Status removeRoute(HostPort& host, const Route& route) {
  auto fetched = host.fetchRoute(route.luid, route.destination, route.nextHop);
  if (!fetched) return fetched.error();
  return host.deleteRoute(*fetched);
}

Status setInterfaceMetric(HostPort& host, Luid luid, Family family, std::uint32_t metric,
                          std::optional<std::uint32_t> mtu) {
  auto row = host.ipInterface(luid, family);
  if (!row) return row.error();
  row->useAutomaticMetric = false;
  row->metric = metric;
  if (mtu) row->mtu = *mtu;
  return host.setIpInterface(*row);
}

}  // namespace orlinq::net
