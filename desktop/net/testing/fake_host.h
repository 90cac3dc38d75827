// A Windows host in memory for tests: interfaces with LUIDs, oper status,
// metrics, counters and DNS settings; a routing table; unicast addresses; the
// registry keys the DNS fallback writes. Failures carry the texts Windows
// gives. `before` sees every call first and may fail it (or change the host,
// to model a host that changes between two calls).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "net/host.h"

namespace orlinq::net::testutil {

inline constexpr const char* kNotFound = "Element not found.";
inline constexpr const char* kExists = "The object already exists.";
// ERROR_NOT_FOUND, the code Windows gives with kNotFound.
inline constexpr int kNotFoundCode = 1168;
inline Error notFoundError() { return Error(kNotFound, kNotFoundCode); }

enum class Op {
  RouteTable, AddRoute, FetchRoute, DeleteRoute, InterfaceRow, IpInterface, SetIpInterface,
  UnicastAddresses, AddUnicastAddress, DeleteUnicastAddress, LuidFromIndex, GuidFromLuid,
  Adapters, SetInterfaceDnsSettings, OpenRegistryKey, SetRegistryValue, NotifyParamChange,
  SetDnsRegistration, WatchChanges, SetUnicastInterface, FlushDnsCache, OpenFilterSession,
  BeginFilters, AddSublayer, AddFilter, CommitFilters, ProgramPath, AddUnreachableRoute,
  DeleteUnreachableRoute,
};

// One call as `before` sees it.
struct Call {
  Call(Op op, Luid luid = {}, Family family = Family::v4, std::optional<IPPrefix> destination = {},
       std::string name = {})
      : op(op), luid(luid), family(family), destination(std::move(destination)), name(std::move(name)) {}
  Op op;
  Luid luid;
  Family family;
  std::optional<IPPrefix> destination;  // routes and addresses
  std::string name;                     // registry path or value, service
};

struct FakeInterface {
  Luid luid;
  std::uint32_t ifIndex = 0;
  std::string name;  // friendly name
  Guid guid;
  std::uint32_t operStatus = kOperUp;
  // IP-interface rows by family; a family without a row (IPv6 off on the
  // host or unbound from the adapter) cannot be read and takes no route,
  // address or DNS server.
  std::map<Family, IpInterfaceRow> ip;
  std::uint64_t inOctets = 0, outOctets = 0;
  std::map<Family, DnsSettings> dns;
  bool dnsRegistration = true;
  bool operator==(const FakeInterface& o) const;
};

struct FakeRoute {
  Luid luid;
  IPPrefix destination;
  IPAddr nextHop;
  std::uint32_t metric = 0;
  bool operator==(const FakeRoute&) const = default;
};

// A filter in the filter table, with the sublayer and session it came in.
struct FakeFilter {
  Guid sublayer;
  FilterRule rule;
  int session = 0;
  bool operator==(const FakeFilter&) const = default;
};

struct FakeSublayer {
  Guid key;
  std::string name;
  std::uint16_t weight = 0;
  int session = 0;
  bool operator==(const FakeSublayer&) const = default;
};

// A socket option set through setUnicastInterface.
struct SocketOption {
  std::intptr_t socket = 0;
  Family family = Family::v4;
  std::uint32_t ifIndex = 0;
  bool operator==(const SocketOption&) const = default;
};

struct FakeAddress {
  Luid luid;
  IPPrefix address;
  bool operator==(const FakeAddress&) const = default;
};

// Everything the fake host holds; compared whole in tests (routes and
// addresses in any order: a route deleted and added again moves to the end).
struct FakeState {
  std::vector<FakeInterface> interfaces;
  std::vector<FakeRoute> routes;  // in table order, both families
  std::vector<FakeAddress> addresses;
  std::map<std::string, std::map<std::string, std::string>> registry;
  std::vector<std::string> notices;  // services sent a parameter change
  // The filtering platform: committed sublayers and filters of open
  // dynamic sessions (a session's go when it closes), and open sessions.
  std::vector<FakeSublayer> sublayers;
  std::vector<FakeFilter> filters;
  int filterSessions = 0;
  int watches = 0;  // change notifications registered
  std::vector<IPPrefix> unreachable;  // unreachable routes (a Linux host's)
  bool operator==(const FakeState&) const;

  FakeInterface* find(Luid luid);
  // The state once the adapter `luid` is gone, with what was on it.
  FakeState without(Luid luid) const;
};

// Prints the state line by line, so that a failed comparison shows what
// differs (GoogleTest finds this by name).
void PrintTo(const FakeState& s, std::ostream* os);

class FakeHost final : public HostPort {
 public:
  FakeState state;
  bool dnsApi = true;  // whether SetInterfaceDnsSettings exists
  bool unreachableRoutes = false;  // whether the host has them (Windows has not)
  std::function<std::optional<Error>(const Call&)> before;
  std::vector<Call> calls;
  // Socket options set, in order; DNS cache flushes.
  std::vector<SocketOption> socketOptions;
  int dnsFlushes = 0;
  std::string program = "C:\\Program Files\\Orlinq\\helper.exe";

  // Runs the callbacks of every change notification, as Windows does after
  // a route or interface change.
  void notifyChange();

  // An interface that is up, with IPv4 and IPv6 rows of the given metric.
  FakeInterface& addInterface(std::uint64_t luid, std::string name, std::uint32_t metric = 0);
  void addRouteRow(std::uint64_t luid, std::string_view destination, std::string_view nextHop,
                   std::uint32_t metric = 0);
  // Fails every call of `op`, or only the one whose destination is `only`.
  void fail(Op op, std::string text, std::optional<std::string> only = std::nullopt);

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
  bool hasInterfaceDnsSettings() override { return dnsApi; }
  Status setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) override;
  Result<std::unique_ptr<RegistryKey>> openRegistryKey(const std::string& path) override;
  Status notifyParamChange(const std::string& name) override;
  Status setInterfaceDnsRegistration(const Guid& guid, bool enabled) override;
  Result<std::unique_ptr<Watch>> watchChanges(std::function<void()> onChange) override;
  Status setUnicastInterface(std::intptr_t socket, Family family, std::uint32_t ifIndex) override;
  Status flushDnsCache() override;
  Result<std::unique_ptr<FilterSession>> openFilterSession() override;
  Result<std::string> programPath() override;
  bool hasUnreachableRoutes() override { return unreachableRoutes; }
  Status addUnreachableRoute(const IPPrefix& destination) override;
  Result<bool> deleteUnreachableRoute(const IPPrefix& destination) override;

  // Runs `before` and records the call.
  std::optional<Error> enter(Call call);

 private:
  friend class FakeWatch;
  // Change callbacks by number; a callback runs under watchMu_ so that
  // ending a watch waits for it, as CancelMibChangeNotify2 does.
  std::recursive_mutex watchMu_;
  std::map<int, std::function<void()>> watchers_;
  int nextWatch_ = 0;
  int nextSession_ = 0;
};

}  // namespace orlinq::net::testutil
