// The host port over rtnetlink, in the network namespace of the calling
// thread. A LUID here is the interface index. The routing table is the main
// table. Linux has no interface metric (the IP-interface row reads metric 0,
// and writing it only changes the MTU), no interface GUID (one is made from
// the index), and no per-interface DNS setting that a network namespace
// carries: setInterfaceDnsSettings checks that the interface exists and
// changes nothing. There is no registry and no service manager.
#pragma once

#include <string>

#include "net/host.h"
#include "net/tunnel.h"

namespace orlinq::net {

class LinuxHost final : public HostPort {
 public:
  Result<std::vector<Route>> routeTable(Family family) override;
  Status addRoute(const Route& route) override;
  Result<Route> fetchRoute(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) override;
  Status deleteRoute(const Route& fetched) override;
  Result<InterfaceRow> interfaceRow(Luid luid) override;
  Result<IpInterfaceRow> ipInterface(Luid luid, Family family) override;
  Status setIpInterface(const IpInterfaceRow& row) override;
  Result<std::vector<UnicastAddress>> unicastAddresses(Family family) override;
  Status addUnicastAddress(Luid luid, const IPPrefix& address) override;
  Status deleteUnicastAddress(const UnicastAddress& row) override;
  Result<Luid> luidFromIndex(std::uint32_t ifIndex) override;
  Result<Guid> guidFromLuid(Luid luid) override;
  Result<std::vector<AdapterEntry>> adapters() override;
  bool hasInterfaceDnsSettings() override { return true; }
  Status setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) override;
  Result<std::unique_ptr<RegistryKey>> openRegistryKey(const std::string& path) override;
  Status notifyParamChange(const std::string& name) override;
  // A RouteMonitor: route and link changes of both families.
  Result<std::unique_ptr<Watch>> watchChanges(std::function<void()> onChange) override;
  // Routes of type "unreachable" in the main table.
  bool hasUnreachableRoutes() override { return true; }
  Status addUnreachableRoute(const IPPrefix& destination) override;
  Result<bool> deleteUnreachableRoute(const IPPrefix& destination) override;
};

// A tunnel interface named by its interface name (a TUN device on Linux):
// its LUID is the index the name has now, 0 once it is gone.
class NamedInterface final : public TunnelInterface {
 public:
  explicit NamedInterface(std::string name) : name_(std::move(name)) {}
  Luid luid() const override;

 private:
  std::string name_;
};

// Sets the administrative state (IFF_UP) of the link with this index and
// gives whether it was up before. Windows has no such step (an adapter is
// up once created), so it is not part of the port.
Result<bool> setLinkUp(std::uint32_t ifIndex, bool up);

}  // namespace orlinq::net
