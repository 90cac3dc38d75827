#include "helper/control_server.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/wipe.h"

namespace orlinq {

namespace {

// How long the accept loop waits after a failure that may last a while (out
// of descriptors or memory), so it does not spin while the system recovers.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void spawnThread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void sleepAPause() { std::this_thread::sleep_for(kAcceptPause); }

// Writes each distinct failure text once, so a fault that lasts does not
// flood the log.
class OnceLog {
 public:
  void line(const std::string& text) {
    if (seen_.size() < 64 && seen_.insert(text).second) log::line(text);
  }

 private:
  std::set<std::string> seen_;
};

}  // namespace

ControlServer::ControlServer(Service& record, Admit admit, ControlLimits limits, Spawn spawn, Pause pause)
    : record_(record),
      admit_(std::move(admit)),
      limits_(limits),
      spawn_(spawn ? std::move(spawn) : Spawn(spawnThread)),
      pause_(pause ? std::move(pause) : Pause(sleepAPause)),
      budget_(limits.lineBudget) {}

ControlServer::~ControlServer() {
  // Open connections end here rather than outlive the server; one that
  // registers from now on is ended as it registers.
  budget_.close();
  MutexLock lock(connMu_);
  closing_ = true;
  for (LocalConn* c : conns_) c->interrupt();
  while (liveConns_ != 0) lock.wait(connDone_);
}

void ControlServer::accept(Acceptor& listener) {
  OnceLog failures;
  for (;;) {
    AcceptFault fault = AcceptFault::None;
    auto conn = listener.accept(&fault);
    try {
      if (conn) {
        if (start(std::move(*conn))) continue;
        failures.line("accept: cannot start a connection task");
      } else {
        failures.line(conn.error().text());
        if (fault == AcceptFault::Closed) return;
        if (fault == AcceptFault::Transient) continue;
      }
    } catch (...) {
      // Out of memory while logging or bookkeeping: wait it out like any
      // other shortage.
    }
    pause_();
  }
}

bool ControlServer::start(LocalConn conn) {
  {
    MutexLock lock(connMu_);
    if (liveConns_ >= limits_.maxConnections) return true;  // closed here, at once
    ++liveConns_;
  }
  auto done = [this] {
    MutexLock lock(connMu_);
    if (--liveConns_ == 0) connDone_.notify_all();
  };
  try {
    // Shared, since a task must be copyable; only the task uses it.
    auto c = std::make_shared<LocalConn>(std::move(conn));
    spawn_([this, done, c] {
      try {
        serve(std::move(*c));
      } catch (...) {
        // Out of memory inside one request: that connection ends, the
        // service goes on.
      }
      done();
    });
    return true;
  } catch (...) {
    done();  // the connection was closed with the task that never ran
    return false;
  }
}

void ControlServer::serve(LocalConn conn) {
  // Registered before anything can block on it, so the destructor can end it
  // at any point from here on.
  {
    MutexLock lock(connMu_);
    conns_.insert(&conn);
    if (closing_) conn.interrupt();
  }
  struct Unregister {
    ControlServer& server;
    LocalConn& conn;
    ~Unregister() {
      MutexLock lock(server.connMu_);
      server.conns_.erase(&conn);
    }
  } unregister{*this, conn};
  if (admit_ && !admit_(conn)) return;
  LineReader reader([&conn](char* buf, size_t n) { return conn.read(buf, n); }, &budget_);
  std::string_view line;
  while (reader.next(line)) {
    auto req = decodeRequest(line);
    if (!req) {
      (void)conn.writeAll(encodeResponse(badRequest()));
      break;
    }
    Response resp = record_.handle(*req);
    if (req->awg) wipe(req->awg->privateKey);
    if (!conn.writeAll(encodeResponse(resp))) break;
  }
}

}  // namespace orlinq
