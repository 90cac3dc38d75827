#include "helper/service.h"

#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "helper/local.h"

namespace orlinq {

Service::Service(Engines engines) : engines_(std::move(engines)) {}

Response Service::status() {
  Response r;
  r.ok = true;
  r.up = active_ != nullptr;
  r.engine = engine_;
  if (active_ && engines_.ifaceBytes) std::tie(r.rx, r.tx) = engines_.ifaceBytes(active_->iface());
  return r;
}

void Service::closeActive() {
  if (!active_) return;
  active_->close();
  active_.reset();
  engine_.clear();
}

Response Service::handle(const Request& req) {
  MutexLock lock(mu_);
  if (req.cmd == "status") return status();
  if (req.cmd == "down") {
    closeActive();
    return status();
  }
  if (req.cmd != "up") {
    Response r;
    r.error = "unknown command";
    return r;
  }

  // An "up" first takes down whatever runs, so a failing one leaves no tunnel.
  closeActive();
  TunnelResult started = up(req);
  if (!started) {
    Response r = status();
    r.ok = false;
    r.error = started.error().text();
    return r;
  }
  active_ = std::move(*started);
  engine_ = req.engine;
  return status();
}

namespace {

// The engine name as the log shows it: a known one as it is; anything else
// is the client's own text, so it is cut short and every byte outside
// printable ASCII is written as \xHH, which keeps it on its one line.
std::string engineForLog(const std::string& engine) {
  if (engine == "awg" || engine == "xray") return engine;
  constexpr size_t kShown = 16;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < engine.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(engine[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (engine.size() > kShown) out += "...";
  return out;
}

}  // namespace

TunnelResult Service::up(const Request& req) {
  if (stopping_) return Error("the helper is stopping");
  auto local = parseLocal(req.local);
  if (local && !(local->v4.empty() && local->v6.empty())) {
    log::line("local countries: " + std::to_string(local->v4.size()) + " IPv4 and " +
              std::to_string(local->v6.size()) + " IPv6 ranges skip the tunnel (" +
              engineForLog(req.engine) + ")");
  }
  if (!local) return local.error();
  if (req.engine == "awg" && req.awg) {
    if (!engines_.startAWG) return Error("the awg engine is not available");
    return engines_.startAWG(*req.awg, local->v4);
  }
  if (req.engine == "xray") {
    if (!engines_.startXray) return Error("the xray engine is not available");
    PrefixList all = std::move(local->v4);
    all.insert(all.end(), std::make_move_iterator(local->v6.begin()),
               std::make_move_iterator(local->v6.end()));
    return engines_.startXray(req.outbound, all);
  }
  return Error("unknown engine");
}

void Service::stop() {
  stopping_ = true;
  MutexLock lock(mu_);
  closeActive();
}

}  // namespace orlinq
