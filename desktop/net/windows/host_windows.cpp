// Routes, interface rows, addresses and conversions through IP Helper.
#include "net/windows/host_windows.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>

#include "common/windows/win_error.h"
#include "common/windows/text.h"

namespace orlinq::net {
namespace {

ADDRESS_FAMILY af(Family f) { return f == Family::v4 ? AF_INET : AF_INET6; }

SOCKADDR_INET sockaddrOf(const IPAddr& a) {
  SOCKADDR_INET s{};
  if (a.is4()) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes(), 16);
  }
  return s;
}

IPAddr addrOf(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET6) return IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&s.Ipv6.sin6_addr), 16);
  return IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&s.Ipv4.sin_addr), 4);
}

IP_ADDRESS_PREFIX prefixOf(const IPPrefix& p) {
  IP_ADDRESS_PREFIX out{};
  out.Prefix = sockaddrOf(p.addr);
  out.PrefixLength = UINT8(p.bits);
  return out;
}

NET_LUID netLuid(Luid l) {
  NET_LUID n;
  n.Value = l.value;
  return n;
}

// A row with the key of a route: interface, destination, next hop.
MIB_IPFORWARD_ROW2 routeRow(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = netLuid(luid);
  row.DestinationPrefix = prefixOf(destination);
  row.NextHop = sockaddrOf(nextHop);
  return row;
}

Route routeOf(const MIB_IPFORWARD_ROW2& row) {
  return Route{Luid{row.InterfaceLuid.Value},
               IPPrefix{addrOf(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength},
               addrOf(row.NextHop), row.Metric, row};
}

struct MibTableFree {
  void operator()(void* t) const { FreeMibTable(t); }
};

}  // namespace

Result<std::vector<Route>> WindowsHost::routeTable(Family family) {
  PMIB_IPFORWARD_TABLE2 raw = nullptr;
  if (DWORD e = GetIpForwardTable2(af(family), &raw); e != NO_ERROR) return winError(e);
  std::unique_ptr<MIB_IPFORWARD_TABLE2, MibTableFree> table(raw);
  std::vector<Route> out;
  out.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) out.push_back(routeOf(table->Table[i]));
  return out;
}

Status WindowsHost::addRoute(const Route& route) {
  MIB_IPFORWARD_ROW2 row = routeRow(route.luid, route.destination, route.nextHop);
  row.Metric = route.metric;
  if (DWORD e = CreateIpForwardEntry2(&row); e != NO_ERROR) return winError(e);
  return {};
}

Result<Route> WindowsHost::fetchRoute(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) {
  MIB_IPFORWARD_ROW2 row = routeRow(luid, destination, nextHop);
  if (DWORD e = GetIpForwardEntry2(&row); e != NO_ERROR) return winError(e);
  return routeOf(row);
}

Status WindowsHost::deleteRoute(const Route& fetched) {
  const auto* native = std::any_cast<MIB_IPFORWARD_ROW2>(&fetched.native);
  MIB_IPFORWARD_ROW2 row = native ? *native : routeRow(fetched.luid, fetched.destination, fetched.nextHop);
  if (DWORD e = DeleteIpForwardEntry2(&row); e != NO_ERROR) return winError(e);
  return {};
}

Result<InterfaceRow> WindowsHost::interfaceRow(Luid luid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = netLuid(luid);
  if (DWORD e = GetIfEntry2(&row); e != NO_ERROR) return winError(e);
  return InterfaceRow{std::uint32_t(row.OperStatus), row.InOctets, row.OutOctets};
}

Result<IpInterfaceRow> WindowsHost::ipInterface(Luid luid, Family family) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = af(family);
  row.InterfaceLuid = netLuid(luid);
  if (DWORD e = GetIpInterfaceEntry(&row); e != NO_ERROR) return winError(e);
  // The system refuses to write back an IPv4 row whose site prefix length is
  // above 32, which it may report itself.
  if (family == Family::v4 && row.SitePrefixLength > 32) row.SitePrefixLength = 0;
  IpInterfaceRow out{luid, family, row.Metric, row.UseAutomaticMetric != FALSE, row.NlMtu, row};
  out.routerDiscovery = row.RouterDiscoveryBehavior != RouterDiscoveryDisabled;
  out.dadTransmits = row.DadTransmits;
  out.weakHostSend = row.WeakHostSend != FALSE;
  return out;
}

Status WindowsHost::setIpInterface(const IpInterfaceRow& in) {
  const auto* native = std::any_cast<MIB_IPINTERFACE_ROW>(&in.native);
  if (!native) return Error("interface row was not read");
  MIB_IPINTERFACE_ROW row = *native;
  row.Metric = in.metric;
  row.UseAutomaticMetric = in.useAutomaticMetric ? TRUE : FALSE;
  row.NlMtu = in.mtu;
  // Router discovery keeps the behaviour it had (it may follow DHCP) unless
  // the caller switched it off or on.
  if (in.routerDiscovery != (row.RouterDiscoveryBehavior != RouterDiscoveryDisabled))
    row.RouterDiscoveryBehavior = in.routerDiscovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
  row.DadTransmits = in.dadTransmits;
  row.WeakHostSend = in.weakHostSend ? TRUE : FALSE;
  if (DWORD e = SetIpInterfaceEntry(&row); e != NO_ERROR) return winError(e);
  return {};
}

Result<std::vector<UnicastAddress>> WindowsHost::unicastAddresses(Family family) {
  PMIB_UNICASTIPADDRESS_TABLE raw = nullptr;
  if (DWORD e = GetUnicastIpAddressTable(af(family), &raw); e != NO_ERROR) return winError(e);
  std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, MibTableFree> table(raw);
  std::vector<UnicastAddress> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    out.push_back({Luid{row.InterfaceLuid.Value}, IPPrefix{addrOf(row.Address), row.OnLinkPrefixLength}, row});
  }
  return out;
}

Status WindowsHost::addUnicastAddress(Luid luid, const IPPrefix& address) {
  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = netLuid(luid);
  row.Address = sockaddrOf(address.addr);
  row.OnLinkPrefixLength = UINT8(address.bits);
  row.DadState = IpDadStatePreferred;
  row.ValidLifetime = 0xFFFFFFFF;
  row.PreferredLifetime = 0xFFFFFFFF;
  if (DWORD e = CreateUnicastIpAddressEntry(&row); e != NO_ERROR) return winError(e);
  return {};
}

Status WindowsHost::deleteUnicastAddress(const UnicastAddress& in) {
  const auto* native = std::any_cast<MIB_UNICASTIPADDRESS_ROW>(&in.native);
  if (!native) return Error("address row was not read");
  MIB_UNICASTIPADDRESS_ROW row = *native;
  if (DWORD e = DeleteUnicastIpAddressEntry(&row); e != NO_ERROR) return winError(e);
  return {};
}

Result<Luid> WindowsHost::luidFromIndex(std::uint32_t ifIndex) {
  NET_LUID luid;
  if (DWORD e = ConvertInterfaceIndexToLuid(ifIndex, &luid); e != NO_ERROR) return winError(e);
  return Luid{luid.Value};
}

Result<Guid> WindowsHost::guidFromLuid(Luid luid) {
  NET_LUID n = netLuid(luid);
  GUID g;
  if (DWORD e = ConvertInterfaceLuidToGuid(&n, &g); e != NO_ERROR) return winError(e);
  Guid out{std::uint32_t(g.Data1), g.Data2, g.Data3, {}};
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

Result<std::vector<AdapterEntry>> WindowsHost::adapters() {
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15 * 1024;
  std::vector<std::uint8_t> buf;
  DWORD e;
  // The list may grow between the size query and the read; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    e = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
    if (e != ERROR_BUFFER_OVERFLOW) break;
  }
  if (e == ERROR_NO_DATA) return std::vector<AdapterEntry>{};
  if (e != NO_ERROR) return winError(e);
  std::vector<AdapterEntry> out;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next)
    out.push_back({a->FriendlyName ? narrow(a->FriendlyName) : std::string(), a->IfIndex ? a->IfIndex : a->Ipv6IfIndex});
  return out;
}

}  // namespace orlinq::net
