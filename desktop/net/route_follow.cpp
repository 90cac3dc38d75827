#include "net/route_follow.h"

#include <optional>

#include "net/interface.h"

namespace orlinq::net {
namespace {

bool via(const Route& r, const PhysicalRoute& p) { return r.luid == p.luid && r.nextHop == p.gateway; }

}  // namespace

RouteFollower::RouteFollower(HostPort& host, Luid tunnel, std::vector<IPPrefix> local, RouteUndo placed)
    : host_(host), tunnel_(tunnel), local_(std::move(local)), placed_(std::move(placed)) {
  if (!placed_.routes().empty()) server_ = placed_.routes().front().destination;
}

bool RouteFollower::inPlace(const std::optional<PhysicalRoute>& v4, const PhysicalRoute& serverVia) {
  const auto& routes = placed_.routes();
  if (routes.empty() || !via(routes.front(), serverVia)) return false;
  for (std::size_t i = 1; i < routes.size(); ++i)
    if (!v4 || !via(routes[i], *v4)) return false;
  const Route& s = routes.front();
  return static_cast<bool>(host_.fetchRoute(s.luid, s.destination, s.nextHop));
}

RouteFollower::Step RouteFollower::follow() {
  std::lock_guard lock(mu_);
  if (done_ || !server_) return Step::kept;
  std::optional<PhysicalRoute> v4;
  if (auto p = physicalRoute(host_, tunnel_, Family::v4)) v4 = *p;
  std::optional<PhysicalRoute> serverVia = v4;
  if (server_->addr.is6()) {
    serverVia.reset();
    if (auto p = physicalRoute(host_, tunnel_, Family::v6)) serverVia = *p;
  }
  if (!serverVia) return Step::waiting;
  if (inPlace(v4, *serverVia)) return Step::kept;

  placed_.run();
  const Route serverRoute{serverVia->luid, *server_, serverVia->gateway, 0, {}};
  if (auto old = host_.fetchRoute(serverRoute.luid, serverRoute.destination, serverRoute.nextHop))
    (void)host_.deleteRoute(*old);
  Journal* journal = placed_.journal();
  if (journal) (void)journal->add(std::span(&serverRoute, 1));
  if (!host_.addRoute(serverRoute)) {
    if (journal) (void)journal->remove(std::span(&serverRoute, 1));
    placed_ = RouteUndo(host_, {}, journal);
    return Step::waiting;
  }
  std::vector<Route> placed{serverRoute}, failed;
  if (v4) {
    std::vector<Route> wanted = localRoutes(host_, *v4, local_, journal != nullptr);
    if (journal) (void)journal->add(wanted);
    for (Route& r : wanted) {
      if (host_.addRoute(r)) placed.push_back(std::move(r));
      else failed.push_back(std::move(r));
    }
  }
  if (journal) (void)journal->remove(failed);
  placed_ = RouteUndo(host_, std::move(placed), journal);
  return Step::moved;
}

void RouteFollower::undo() {
  std::lock_guard lock(mu_);
  done_ = true;
  placed_.run();
}

std::vector<Route> RouteFollower::routes() const {
  std::lock_guard lock(mu_);
  return placed_.routes();
}

}  // namespace orlinq::net
