// Keeps a tunnel's physical-side routes - the server host route and the
// routes of the local ranges that routeAll placed - on the physical default
// route as that changes (a laptop moving from Wi-Fi to Ethernet), so that
// the tunnel's own datagrams keep leaving by the physical interface.
#pragma once

#include <mutex>
#include <vector>

#include "net/route_plan.h"

namespace orlinq::net {

class RouteFollower {
 public:
  // What follow() found.
  enum class Step { kept, moved, waiting };

  // Takes over the routes routeAll placed for `tunnel` (the server host
  // route first) and the local ranges it was asked for.
  RouteFollower(HostPort& host, Luid tunnel, std::vector<IPPrefix> local, RouteUndo placed);
  ~RouteFollower() { undo(); }
  RouteFollower(const RouteFollower&) = delete;
  RouteFollower& operator=(const RouteFollower&) = delete;

  // Compares the routes in place with the physical default routes now
  // (found as routeAll finds them). When the server route is gone, or any
  // route is on another interface or gateway than its family's default
  // route, removes the routes in place and places them again via the
  // current one: the server route (an identical one replaced), then each
  // local range that can be added. With no default route for the server's
  // family it changes nothing and gives `waiting`; a later call places the
  // routes once a default route is back. Safe to call from any thread.
  Step follow();
  // Removes the routes then in place; later calls do nothing.
  void undo();
  // The routes in place, the server route first.
  std::vector<Route> routes() const;

 private:
  bool inPlace(const std::optional<PhysicalRoute>& v4, const PhysicalRoute& serverVia);

  mutable std::mutex mu_;
  HostPort& host_;
  const Luid tunnel_;
  const std::vector<IPPrefix> local_;
  std::optional<IPPrefix> server_;  // the server host route's destination
  RouteUndo placed_;
  bool done_ = false;
};

}  // namespace orlinq::net
