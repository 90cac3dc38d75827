// The host port over the Windows IP Helper functions, one call (or the pair
// the operation names) per method, and the registry and service manager for
// the DNS fallback. SetInterfaceDnsSettings is looked up when the host is
// made, since systems before Windows 10 2004 lack it.
#pragma once

#include "net/host.h"

namespace orlinq::net {

class WindowsHost : public HostPort {
 public:
  WindowsHost();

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
  bool hasInterfaceDnsSettings() override { return setDns_ != nullptr; }
  Status setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) override;
  Result<std::unique_ptr<RegistryKey>> openRegistryKey(const std::string& path) override;
  Status notifyParamChange(const std::string& name) override;
  Status setInterfaceDnsRegistration(const Guid& guid, bool enabled) override;
  Result<std::unique_ptr<Watch>> watchChanges(std::function<void()> onChange) override;
  Status setUnicastInterface(std::intptr_t socket, Family family, std::uint32_t ifIndex) override;
  Status flushDnsCache() override;
  Result<std::unique_ptr<FilterSession>> openFilterSession() override;
  Result<std::string> programPath() override;

 private:
  void* setDns_ = nullptr;  // SetInterfaceDnsSettings, when the system has it
};

}  // namespace orlinq::net
