/*
 * Splits traffic between a tunnel and the physical network by adding routes more specific than the
 * default route, which itself is left in place. routeAll finds the physical way out with
 * physicalRoute, pins the server to it, adds what localRoutes returns, and only then points the
 * two halves of the address space at the tunnel. The order matters: the server's route must stand
 * before the halves do. Physical-side routes pass into a RouteUndo, which the caller must keep for
 * as long as they should stay.
 */
#include "net/route_plan.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "net/adapter.h"
#include "net/interface.h"

namespace orlinq::net {
namespace {

IPAddr zero(Family family) { return family == Family::v4 ? IPAddr() : IPAddr::v6({}); }

// Only for text known to parse, such as the literals below: the result is dereferenced unchecked.
IPPrefix prefix(std::string_view text) { return *parsePrefix(text); }

Route routeVia(const PhysicalRoute& via, const IPPrefix& destination) {
  return Route{via.luid, destination, via.gateway, 0, {}};
}

}  // namespace

std::vector<Route> localRoutes(HostPort& host, const PhysicalRoute& via, std::span<const IPPrefix> local,
                               bool skipExisting) {
  // Keyed by destination text. If the table cannot be read the set stays empty and every range is
  // returned.
  std::set<std::string> existing;
  if (skipExisting) {
    if (auto table = host.routeTable(Family::v4)) {
      for (const Route& r : *table)
        if (r.luid == via.luid && r.nextHop == via.gateway) existing.insert(r.destination.str());
    }
  }
  std::vector<Route> out;
  for (const IPPrefix& p : local)
    if (!existing.count(p.str())) out.push_back(routeVia(via, p));
  return out;
}

Result<PhysicalRoute> physicalRoute(HostPort& host, Luid tunnel, Family family) {
  auto table = host.routeTable(family);
  if (!table) return table.error();
  std::optional<PhysicalRoute> chosen;
  std::uint32_t best = UINT32_MAX;
  for (const Route& r : *table) {
    // Only a /0 counts, so half-space routes (/1) are not mistaken for a default route.
    if (r.destination.bits != 0 || r.luid == tunnel) continue;
    auto row = host.interfaceRow(r.luid);
    if (!row || row->operStatus != kOperUp) continue;
    auto ip = host.ipInterface(r.luid, family);
    if (!ip) continue;
    // Route metric 0 on an interface of metric 25 gives 25 and beats 5 + 30 = 35.
    const std::uint32_t sum = r.metric + ip->metric;  // wraps, as the system adds them
    if (sum < best) {
      best = sum;
      chosen = PhysicalRoute{r.luid, r.nextHop};
    }
  }
  if (!chosen) return Error(family == Family::v4 ? "no default route" : "no IPv6 default route");
  return *chosen;
}

bool carriesIPv6(HostPort& host, Luid luid) {
  auto ipv6 = hasIpv6(host, luid);
  return ipv6 && *ipv6;
}

RouteUndo& RouteUndo::operator=(RouteUndo&& o) noexcept {
  if (this != &o) {
    // The routes held so far must go through the old host and journal, before both are
    // overwritten.
    run();
    host_ = o.host_;
    journal_ = o.journal_;
    routes_ = std::move(o.routes_);
    // Leaves the source nothing to delete when its own destructor runs.
    o.routes_.clear();
  }
  return *this;
}

void RouteUndo::run() {
  for (const Route& r : routes_) (void)removeRoute(*host_, r);
  if (journal_) (void)journal_->remove(routes_);
  routes_.clear();
}

Result<RouteUndo> routeAll(HostPort& host, const TunnelInterface* tunnel, const IPPrefix& address,
                           const IPAddr& server, std::span<const IPPrefix> local, Journal* journal) {
  auto tunnelLuid = luidOf(tunnel);
  if (!tunnelLuid) return tunnelLuid.error();
  auto physical = physicalRoute(host, *tunnelLuid);
  if (!physical) return physical.error();

  // The server's own datagrams must not enter the tunnel: a host route for
  // it on the physical interface. An IPv4-mapped server is reached over
  // IPv4; any other IPv6 server over the physical IPv6 default route.
  const IPAddr serverIP = server.isV4Mapped() ? server.unmap() : IPAddr::fromBytes(server.bytes(), server.size());
  // Local ranges keep using the IPv4 route in physical even when the server goes over IPv6.
  PhysicalRoute serverVia = *physical;
  if (serverIP.is6()) {
    auto physical6 = physicalRoute(host, *tunnelLuid, Family::v6);
    if (!physical6) return physical6.error();
    serverVia = *physical6;
  }

  std::vector<IPPrefix> tunnelAddresses;
  if (address.addr.is4()) tunnelAddresses.push_back(address);
  if (Status st = setAddresses(host, *tunnelLuid, Family::v4, tunnelAddresses); !st)
    return st.error().wrap("tunnel address");

  // An identical route (for example left by an earlier run) is replaced, so
  // that the undo owns the route. On a failure below it is put back.
  const Route serverRoute = routeVia(serverVia, IPPrefix{serverIP, serverIP.bits()});
  std::optional<Route> replaced;
  if (auto old = host.fetchRoute(serverRoute.luid, serverRoute.destination, serverRoute.nextHop)) {
    // Remembered only if the deletion worked, so a route still in the table is not added a second
    // time.
    if (host.deleteRoute(*old)) replaced = std::move(*old);
  }
  auto restoreReplaced = [&] {
    if (replaced) (void)host.addRoute(*replaced);
  };
  // A record the journal cannot write does not stop the tunnel.
  if (journal) (void)journal->add(std::span(&serverRoute, 1));
  if (Status st = host.addRoute(serverRoute); !st) {
    if (journal) (void)journal->remove(std::span(&serverRoute, 1));
    restoreReplaced();
    return st.error().wrap("server route");
  }

  std::vector<Route> placed{serverRoute};
  // Without a journal nothing is skipped here; a route addRoute refuses lands in failed, and so
  // stays out of the undo.
  std::vector<Route> wanted = localRoutes(host, *physical, local, journal != nullptr);
  if (journal) (void)journal->add(wanted);
  std::vector<Route> failed;
  for (Route& r : wanted) {
    if (host.addRoute(r)) placed.push_back(std::move(r));
    else failed.push_back(std::move(r));
  }
  if (journal) (void)journal->remove(failed);
  // From here on, leaving the function without returning undo removes the placed routes.
  RouteUndo undo(host, std::move(placed), journal);

  (void)setInterfaceMetric(host, *tunnelLuid, Family::v4, 0);

  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (Status st = host.addRoute(Route{*tunnelLuid, prefix(half), zero(Family::v4), 0, {}}); !st) {
      // Must precede restoreReplaced: the old route has the same interface, destination and next
      // hop as the server route, so run() would delete it if it were back already.
      undo.run();
      restoreReplaced();
      return st.error().wrap("tunnel route");
    }
  }
  if (!carriesIPv6(host, *tunnelLuid)) return undo;
  for (const char* half : {"::/1", "8000::/1"})
    (void)host.addRoute(Route{*tunnelLuid, prefix(half), zero(Family::v6), 0, {}});
  return undo;
}

}  // namespace orlinq::net
