#include "helper/service.h"

#include <thread>

#include "common/log.h"
#include "helper/line_reader.h"
#include "helper/local.h"

namespace orlinq {

service::service(Engines engines) : engines_(std::move(engines)) {}

service::~service() {
  // Open connections end here rather than outlive the record they serve; one
  // that registers from now on is ended as it registers.
  std::unique_lock lock(connMu_);
  closing_ = true;
  for (LocalConn* c : conns_) c->interrupt();
  connDone_.wait(lock, [this] { return liveConns_ == 0; });
}

Response service::status() {
  Response r;
  r.OK = true;
  r.Up = active != nullptr;
  r.Engine = engine;
  if (active && engines_.ifaceBytes) std::tie(r.Rx, r.Tx) = engines_.ifaceBytes(active->iface());
  return r;
}

void service::closeActive() {
  if (!active) return;
  active->close();
  active.reset();
  engine.clear();
}

Response service::handle(const Request& req) {
  std::lock_guard lock(mu);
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
  active = std::move(*started);
  engine = req.Engine;
  return status();
}

TunnelResult service::up(const Request& req) {
  if (stopped) return Error("the helper is stopping");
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
  std::lock_guard lock(mu);
  closeActive();
  stopped = true;
}

void service::accept(LocalListener& listener, const Admit& admit) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      log::line(conn.error().text());
      return;
    }
    {
      std::lock_guard lock(connMu_);
      ++liveConns_;
    }
    std::thread([this, c = std::move(*conn), admit]() mutable {
      serve(std::move(c), admit);
      std::lock_guard lock(connMu_);
      if (--liveConns_ == 0) connDone_.notify_all();
    }).detach();
  }
}

void service::serve(LocalConn conn, const Admit& admit) {
  // Registered before anything can block on it, so the destructor can end it
  // at any point from here on.
  {
    std::lock_guard lock(connMu_);
    conns_.insert(&conn);
    if (closing_) conn.interrupt();
  }
  struct Unregister {
    service& svc;
    LocalConn& conn;
    ~Unregister() {
      std::lock_guard lock(svc.connMu_);
      svc.conns_.erase(&conn);
    }
  } unregister{*this, conn};
  if (admit && !admit(conn)) return;
  LineReader reader(conn);
  std::string_view line;
  while (reader.next(line)) {
    auto req = decodeRequest(line);
    if (!req) {
      (void)conn.writeAll(encodeResponse(badRequest()));
      break;
    }
    if (!conn.writeAll(encodeResponse(handle(*req)))) break;
  }
}

}  // namespace orlinq
