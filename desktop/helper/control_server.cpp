#include "helper/control_server.h"

#include <string_view>
#include <thread>

#include "common/log.h"
#include "helper/line_reader.h"

namespace orlinq {

ControlServer::ControlServer(Service& record, Admit admit)
    : record_(record), admit_(std::move(admit)) {}

ControlServer::~ControlServer() {
  // Open connections end here rather than outlive the server; one that
  // registers from now on is ended as it registers.
  MutexLock lock(connMu_);
  closing_ = true;
  for (LocalConn* c : conns_) c->interrupt();
  while (liveConns_ != 0) lock.wait(connDone_);
}

void ControlServer::accept(LocalListener& listener) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      log::line(conn.error().text());
      return;
    }
    {
      MutexLock lock(connMu_);
      ++liveConns_;
    }
    std::thread([this, c = std::move(*conn)]() mutable {
      serve(std::move(c));
      MutexLock lock(connMu_);
      if (--liveConns_ == 0) connDone_.notify_all();
    }).detach();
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
  LineReader reader(conn);
  std::string_view line;
  while (reader.next(line)) {
    auto req = decodeRequest(line);
    if (!req) {
      (void)conn.writeAll(encodeResponse(badRequest()));
      break;
    }
    if (!conn.writeAll(encodeResponse(record_.handle(*req)))) break;
  }
}

}  // namespace orlinq
