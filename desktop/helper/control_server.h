// The control socket's server side: accepts connections and serves each on a
// task of its own, one request line and one response line at a time, with
// the commands executed by the service record.
#pragma once

#include <condition_variable>
#include <functional>
#include <set>

#include "common/local_socket.h"
#include "common/thread_annotations.h"
#include "helper/service.h"

namespace orlinq {

// Decides whether an accepted connection is served.
using Admit = std::function<bool(const LocalConn&)>;

class ControlServer {
 public:
  // An empty admit serves every connection.
  ControlServer(Service& record, Admit admit);
  // Ends the open connections and waits for their tasks. accept() must have
  // returned before.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Accepts connections until accepting fails.
  void accept(LocalListener& listener) EXCLUDES(connMu_);
  // Serves one connection until it ends.
  void serve(LocalConn conn) EXCLUDES(connMu_);

 private:
  Service& record_;
  const Admit admit_;

  // Open connections, so the destructor can end them.
  Mutex connMu_;
  std::condition_variable connDone_;
  std::set<LocalConn*> conns_ GUARDED_BY(connMu_);
  int liveConns_ GUARDED_BY(connMu_) = 0;
  bool closing_ GUARDED_BY(connMu_) = false;  // set by the destructor
};

}  // namespace orlinq
