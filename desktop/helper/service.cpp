#include "helper/service.h"

#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "helper/local.h"

namespace orlinq {

service::service(Engines engines) : engines_(std::move(engines)) {}

Response service::status() {
  Response r;
  r.OK = true;
  r.Up = active_ != nullptr;
  r.Engine = engine_;
  if (active_ && engines_.ifaceBytes) std::tie(r.Rx, r.Tx) = engines_.ifaceBytes(active_->iface());
  return r;
}

void service::closeActive() {
  if (!active_) return;
  active_->close();
  active_.reset();
  engine_.clear();
}

Response service::handle(const Request& req) {
  MutexLock lock(mu_);
  if (req.Cmd == "status") return status();
  if (req.Cmd == "down") {
    closeActive();
    return status();
  }
  if (req.Cmd != "up") {
    Response r;
    r.Error = "unknown command";
    return r;
  }

  // An "up" first takes down whatever runs, so a failing one leaves no tunnel.
  closeActive();
  TunnelResult started = up(req);
  if (!started) {
    Response r = status();
    r.OK = false;
    r.Error = started.error().text();
    return r;
  }
  active_ = std::move(*started);
  engine_ = req.Engine;
  return status();
}

TunnelResult service::up(const Request& req) {
  if (stopped_) return Error("the helper is stopping");
  auto local = parseLocal(req.Local);
  if (local && !(local->v4.empty() && local->v6.empty())) {
    log::line("local countries: " + std::to_string(local->v4.size()) + " IPv4 and " +
              std::to_string(local->v6.size()) + " IPv6 ranges skip the tunnel (" + req.Engine +
              ")");
  }
  if (!local) return local.error();
  if (req.Engine == "awg" && req.AWG) {
    if (!engines_.startAWG) return Error("the awg engine is not available");
    return engines_.startAWG(*req.AWG, local->v4);
  }
  if (req.Engine == "xray") {
    if (!engines_.startXray) return Error("the xray engine is not available");
    PrefixList all = std::move(local->v4);
    all.insert(all.end(), std::make_move_iterator(local->v6.begin()),
               std::make_move_iterator(local->v6.end()));
    return engines_.startXray(req.Outbound, all);
  }
  return Error("unknown engine");
}

void service::stop() {
  MutexLock lock(mu_);
  closeActive();
  stopped_ = true;
}

}  // namespace orlinq
