// The host-network port: the operations the route plan, the DNS setting and
// the traffic counters make on the host, one per IP Helper call (or pair of
// calls) of Windows. The Windows adapter makes exactly those calls; the Linux
// adapter makes the rtnetlink equivalents; the fake models a Windows host.
// Every interface is named by its LUID.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace orlinq::net {

// The 64-bit locally unique identifier of a network interface. The Linux
// adapter uses the interface index as the value.
struct Luid {
  std::uint64_t value = 0;
  bool operator==(const Luid&) const = default;
};

// A Windows interface GUID, in the field layout of the system's GUID.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string guidText(const Guid& g);

// Address families, with the values Windows gives them.
enum class Family : std::uint16_t { v4 = 2, v6 = 23 };

inline Family familyOf(const IPAddr& a) { return a.is4() ? Family::v4 : Family::v6; }

// A row of the routing table.
struct Route {
  Luid luid;
  IPPrefix destination;
  IPAddr nextHop;  // 0.0.0.0 or :: when the route is on-link
  std::uint32_t metric = 0;
  std::any native;  // the adapter's own row as read; what deleteRoute takes back
};

// OperStatus of an interface row that is up.
inline constexpr std::uint32_t kOperUp = 1;

// The parts of an interface row (MIB_IF_ROW2) used here.
struct InterfaceRow {
  std::uint32_t operStatus = 0;
  std::uint64_t inOctets = 0, outOctets = 0;
};

// An IP-interface row (MIB_IPINTERFACE_ROW): the per-family settings of an
// interface. Read it, change the fields, write it back.
struct IpInterfaceRow {
  Luid luid;
  Family family = Family::v4;
  std::uint32_t metric = 0;
  bool useAutomaticMetric = true;
  std::uint32_t mtu = 0;  // NlMtu
  std::any native;        // the adapter's own row as read
  bool routerDiscovery = true;     // RouterDiscoveryBehavior other than disabled
  std::uint32_t dadTransmits = 1;  // DadTransmits; 0: no duplicate address detection
  bool weakHostSend = false;       // WeakHostSend
};

// A unicast address of an interface; the prefix length is the on-link length.
struct UnicastAddress {
  Luid luid;
  IPPrefix address;
  std::any native;
};

// An adapter as the adapter list gives it.
struct AdapterEntry {
  std::string friendlyName;
  std::uint32_t ifIndex = 0;
};

// DNS settings of an interface for one family: server addresses joined with
// "," and search domains joined with ",".
struct DnsSettings {
  std::string nameServer;
  std::string searchList;
  bool ipv6 = false;
  bool operator==(const DnsSettings&) const = default;
};

// A registry key opened for setting values.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual Status setString(const std::string& name, const std::string& value) = 0;
  virtual Status setDword(const std::string& name, std::uint32_t value) = 0;
};

// Something the host keeps doing while this object lives (a change
// notification); destroying it ends it and waits for a call in progress.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Windows Filtering Platform layers the DNS and IPv6 filters use.
enum class FilterLayer { connectV4, connectV6, recvAcceptV4, recvAcceptV6 };

// A filter matching all of the conditions it is given: one remote port,
// one local interface, one program file, loopback traffic only, remote
// addresses in one prefix of the layer's family. One with none matches
// everything at its layer.
struct FilterRule {
  std::string name;
  FilterLayer layer = FilterLayer::connectV4;
  bool permit = false;
  std::uint8_t weight = 0;  // within the sublayer; the higher wins
  std::optional<std::uint16_t> remotePort;
  std::optional<Luid> localInterface;
  std::optional<std::string> program;  // a program file's path
  bool loopback = false;  // only traffic that stays on this machine
  // The action is final (FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT): no filter
  // of a sublayer evaluated later can override it.
  bool hard = false;
  std::optional<IPPrefix> remoteAddress;
  bool operator==(const FilterRule&) const = default;
};

// A dynamic filtering session: every sublayer and filter added through it
// is discarded by the system when it closes (the object is destroyed) or
// the process ends. Additions between begin() and commit() take effect
// together; destroying the session before commit() abandons them.
class FilterSession {
 public:
  virtual ~FilterSession() = default;
  // FwpmTransactionBegin0.
  virtual Status begin() = 0;
  // FwpmTransactionCommit0.
  virtual Status commit() = 0;
  // FwpmSubLayerAdd0.
  virtual Status addSublayer(const Guid& key, const std::string& name, std::uint16_t weight) = 0;
  // FwpmFilterAdd0 into the sublayer (a program's identity from
  // FwpmGetAppIdFromFileName0).
  virtual Status addFilter(const Guid& sublayer, const FilterRule& rule) = 0;
};

class HostPort {
 public:
  virtual ~HostPort() = default;

  // GetIpForwardTable2: every route of the family, in table order.
  virtual Result<std::vector<Route>> routeTable(Family family) = 0;
  // InitializeIpForwardEntry + CreateIpForwardEntry2 with the LUID,
  // destination, next hop and metric of `route`.
  virtual Status addRoute(const Route& route) = 0;
  // InitializeIpForwardEntry + GetIpForwardEntry2: that exact route.
  virtual Result<Route> fetchRoute(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) = 0;
  // DeleteIpForwardEntry2 on a row that fetchRoute returned.
  virtual Status deleteRoute(const Route& fetched) = 0;

  // GetIfEntry2.
  virtual Result<InterfaceRow> interfaceRow(Luid luid) = 0;
  // InitializeIpInterfaceEntry + GetIpInterfaceEntry.
  virtual Result<IpInterfaceRow> ipInterface(Luid luid, Family family) = 0;
  // SetIpInterfaceEntry with a row that ipInterface returned, changed.
  virtual Status setIpInterface(const IpInterfaceRow& row) = 0;

  // GetUnicastIpAddressTable.
  virtual Result<std::vector<UnicastAddress>> unicastAddresses(Family family) = 0;
  // InitializeUnicastIpAddressEntry + CreateUnicastIpAddressEntry: preferred,
  // infinite lifetimes.
  virtual Status addUnicastAddress(Luid luid, const IPPrefix& address) = 0;
  // DeleteUnicastIpAddressEntry on a row that unicastAddresses returned.
  virtual Status deleteUnicastAddress(const UnicastAddress& row) = 0;

  // ConvertInterfaceIndexToLuid.
  virtual Result<Luid> luidFromIndex(std::uint32_t ifIndex) = 0;
  // ConvertInterfaceLuidToGuid.
  virtual Result<Guid> guidFromLuid(Luid luid) = 0;
  // GetAdaptersAddresses: every adapter, in the system's order.
  virtual Result<std::vector<AdapterEntry>> adapters() = 0;

  // Whether SetInterfaceDnsSettings exists on this system.
  virtual bool hasInterfaceDnsSettings() = 0;
  // SetInterfaceDnsSettings with the name server and search list set.
  virtual Status setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) = 0;
  // RegCreateKeyExW under HKEY_LOCAL_MACHINE, asking only to set values.
  virtual Result<std::unique_ptr<RegistryKey>> openRegistryKey(const std::string& path) = 0;
  // Sends the parameter-change control to the service `name`.
  virtual Status notifyParamChange(const std::string& name) = 0;

  // The calls below serve the proxy engine's adapter on Windows; a host
  // without them answers "not available on this system".

  // SetInterfaceDnsSettings with the registration flags: whether the
  // interface's addresses and the adapter's name are registered in DNS.
  virtual Status setInterfaceDnsRegistration(const Guid& guid, bool enabled);
  // NotifyRouteChange2 and NotifyIpInterfaceChange, both families: calls
  // `onChange` on a system thread after every change while the watch lives.
  virtual Result<std::unique_ptr<Watch>> watchChanges(std::function<void()> onChange);
  // IP_UNICAST_IF or IPV6_UNICAST_IF on a socket: it sends through the
  // interface with this index whatever the routes say.
  virtual Status setUnicastInterface(std::intptr_t socket, Family family, std::uint32_t ifIndex);
  // DnsFlushResolverCache from dnsapi.dll, looked up at run time.
  virtual Status flushDnsCache();
  // FwpmEngineOpen0 with a dynamic session.
  virtual Result<std::unique_ptr<FilterSession>> openFilterSession();
  // GetModuleFileNameW: this program's file.
  virtual Result<std::string> programPath();

  // Routes that drop what they match, answering "unreachable" (no
  // interface carries them): Linux has them; a host without answers false
  // here, and "not available on this system" to the two calls below.
  virtual bool hasUnreachableRoutes() { return false; }
  virtual Status addUnreachableRoute(const IPPrefix& destination);
  // Removes such a route; false when there is none for `destination`.
  virtual Result<bool> deleteUnreachableRoute(const IPPrefix& destination);
};

}  // namespace orlinq::net
