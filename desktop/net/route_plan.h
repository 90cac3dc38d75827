// The route plan around a tunnel: all IPv4 traffic into the tunnel by two
// half-space routes, IPv6 too, while the traffic to the VPN server and to the
// caller's local IPv4 ranges keeps going out through the physical default
// gateway. What is placed on the physical side is removed by RouteUndo; what
// is placed on the tunnel interface goes away with the adapter.
#pragma once

#include <span>
#include <vector>

#include "net/host.h"
#include "net/journal.h"
#include "net/tunnel.h"

namespace orlinq::net {

struct PhysicalRoute {
  Luid luid;
  IPAddr gateway;  // 0.0.0.0 (or ::) when the default route is on-link
};

// The default route of the family with the smallest sum of route metric and
// interface metric (32-bit, wrapping), on an interface that is up, whose
// IP-interface row of the family can be read, and that is not the tunnel.
// The first such route in table order wins a tie. Fails with the table's read
// error, or "no default route" ("no IPv6 default route" for IPv6).
Result<PhysicalRoute> physicalRoute(HostPort& host, Luid tunnel, Family family = Family::v4);

// The routes via `via` for the local ranges, in order; with `skipExisting`,
// without those the IPv4 table already holds via that same gateway.
std::vector<Route> localRoutes(HostPort& host, const PhysicalRoute& via, std::span<const IPPrefix> local,
                               bool skipExisting);

// Whether the interface carries IPv6 (hasIpv6); an interface whose IPv6 row
// cannot be read at all is taken to carry none.
bool carriesIPv6(HostPort& host, Luid luid);

// Removes the routes that routeAll placed on the physical side: the server
// host route, then each local route in the order added, then clears them
// from the journal, if given. Failures are ignored. Runs once: explicitly,
// or when dropped. The host port and journal it was made with must outlive
// it.
class RouteUndo {
 public:
  RouteUndo() = default;
  RouteUndo(HostPort& host, std::vector<Route> routes, Journal* journal = nullptr)
      : host_(&host), routes_(std::move(routes)), journal_(journal) {}
  RouteUndo(RouteUndo&& o) noexcept : host_(o.host_), routes_(std::move(o.routes_)), journal_(o.journal_) {
    o.routes_.clear();
  }
  RouteUndo& operator=(RouteUndo&& o) noexcept;
  ~RouteUndo() { run(); }

  void run();
  void operator()() { run(); }
  // What run() would delete, in order.
  const std::vector<Route>& routes() const { return routes_; }
  Journal* journal() const { return journal_; }

 private:
  HostPort* host_ = nullptr;
  std::vector<Route> routes_;
  Journal* journal_ = nullptr;
};

// Installs the route plan, in order:
//  1. the tunnel's LUID (luidOf) and the physical IPv4 default route;
//     an IPv6 server also needs the physical IPv6 default route;
//  2. the tunnel's IPv4 addresses set to exactly `address` (none when it is
//     IPv6) - "tunnel address: %w";
//  3. the server host route (/32, or /128 for an IPv6 server) via the
//     physical gateway, replacing an identical one - "server route: %w";
//  4. a route via the gateway for each local prefix; one that cannot be
//     added is skipped and not remembered;
//  5. the tunnel's IPv4 metric set to 0 (failures ignored);
//  6. 0.0.0.0/1 and 128.0.0.0/1 on the tunnel - "tunnel route: %w", after
//     removing the server and local routes again;
//  7. ::/1 and 8000::/1 on the tunnel when it carries IPv6 (failures
//     ignored); a tunnel without IPv6 gets none.
// On failure the physical side is as it was before the call.
// With a journal, the server route and the local routes are recorded in it
// before they are added (a local route already in the table is neither
// added nor recorded) and cleared again when an addition fails or is undone.
// What goes on the tunnel is not recorded: it goes with the adapter.
Result<RouteUndo> routeAll(HostPort& host, const TunnelInterface* tunnel, const IPPrefix& address,
                           const IPAddr& server, std::span<const IPPrefix> local, Journal* journal = nullptr);

}  // namespace orlinq::net
