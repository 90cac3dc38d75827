// A host network in memory for the engine's tests: interfaces with their
// MTU, addresses and DNS servers, a routing table, DNS filters and route
// watches, and any call made to fail.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "proxy/host.h"

namespace orlinq::proxy::testutil {

class FakeHost : public Host {
 public:
  struct Iface {
    InterfaceId id = 0;
    bool tun = false;
    bool up = true;
    uint32_t mtu = 1500;
    std::set<std::string> addresses;  // prefix texts
    std::vector<std::string> dns;
    bool operator==(const Iface&) const = default;
  };
  struct RouteRow {
    std::string destination;
    InterfaceId iface;
    uint32_t metric;
    auto operator<=>(const RouteRow&) const = default;
  };
  // Everything a test compares before and after.
  struct State {
    std::map<std::string, Iface> ifaces;  // by name
    std::set<RouteRow> routes;
    int dnsBlocks = 0;  // filters held
    int watches = 0;    // route watches held
    int openTuns = 0;   // devices held
    bool operator==(const State&) const = default;
  };

  // A physical interface "eth0" with a default route of each family.
  FakeHost();

  State state;
  // The host call with this number (1 for the first) fails with "fake
  // failure"; 0 fails none. Every call counts, queries included.
  int failAt = 0;
  int calls = 0;
  // Whether the host splits default routes (as Linux does).
  bool split = false;
  // Whether adapters carry IPv6 (false: disabled on the host).
  bool ipv6 = true;
  // Socket bindings made: (socket, interface name, ipv6).
  std::vector<std::tuple<NativeSocket, std::string, bool>> bound;

  // Adds an interface (not TUN) with a default route of `metric`.
  void addPhysical(const std::string& name, uint32_t metric);
  // Runs the callbacks of every route watch, as a route change would.
  void notifyRouteChange();

  Result<std::unique_ptr<TunDevice>> openTun(const std::string& name) override;
  Result<uint32_t> mtu(InterfaceId iface) override;
  Status setMtu(InterfaceId iface, uint32_t mtu) override;
  Result<bool> addAddress(InterfaceId iface, const IPPrefix& address) override;
  Status removeAddress(InterfaceId iface, const IPPrefix& address) override;
  Result<bool> addRoute(const Route& route) override;
  Status removeRoute(const Route& route) override;
  Status setDns(InterfaceId iface, const std::vector<IPAddr>& servers) override;
  Status clearDns(InterfaceId iface) override;
  Result<std::unique_ptr<HostHold>> blockDnsOutside(InterfaceId iface) override;
  Result<std::optional<PhysicalInterface>> bestDefaultInterface(std::string_view exclude) override;
  Result<std::unique_ptr<HostHold>> watchRoutes(std::function<void()> onChange) override;
  Status bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) override;
  bool splitDefaultRoutes() const override { return split; }
  bool carriesIpv6(InterfaceId) override { return ipv6; }

 private:
  friend class FakeTun;
  friend class FakeHold;
  Status call();  // counts a call; fails the one at failAt
  Iface* byId(InterfaceId id, std::string* name = nullptr);
  void removeIface(InterfaceId id);

  InterfaceId nextId_ = 10;
  std::map<int, std::function<void()>> watchers_;
  int nextWatch_ = 0;
};

}  // namespace orlinq::proxy::testutil
