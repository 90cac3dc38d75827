// The control socket's server side: accepts connections and serves each on a
// task of its own, one request line and one response line at a time, with
// the commands executed by the service record.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "common/local_socket.h"
#include "common/thread_annotations.h"
#include "helper/line_budget.h"
#include "helper/line_reader.h"
#include "helper/service.h"

namespace orlinq {

// Decides whether an accepted connection is served.
using Admit = std::function<bool(const LocalConn&)>;

// Starts a task; throws when it cannot (as std::thread does). Tests pass one
// that fails.
using Spawn = std::function<void(std::function<void()> task)>;

// The accept loop's wait after a fault that may last (out of descriptors or
// memory). Tests pass one that records it.
using Pause = std::function<void()>;

// What any one local client can make the server hold.
struct ControlLimits {
  // Connections served at once; one more is closed as soon as it is
  // accepted. A user interface holds one or two.
  size_t maxConnections = 128;
  // Bytes of request lines held beyond each connection's first 64 KiB: one
  // large line (and its decoding) at a time.
  size_t lineBudget = LineReader::kMax;
};

class ControlServer {
 public:
  // An empty admit serves every connection; an empty spawn uses std::thread;
  // an empty pause sleeps a tenth of a second.
  ControlServer(Service& record, Admit admit, ControlLimits limits = {}, Spawn spawn = nullptr,
                Pause pause = nullptr);
  // Ends the open connections and waits for their tasks. accept() must have
  // returned before.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Accepts connections until the listener is closed. Other failures (the
  // descriptor limit, a connection reset before it was taken, a task that
  // cannot be started) are logged once per kind and waited out: a reset or
  // abort retried at once, the rest after a pause.
  void accept(Acceptor& listener) EXCLUDES(connMu_);
  // Serves one connection until it ends.
  void serve(LocalConn conn) EXCLUDES(connMu_);

 private:
  // Hands an accepted connection to a task of its own, or closes it when the
  // server is full. False when the task could not be started.
  bool start(LocalConn conn) EXCLUDES(connMu_);

  Service& record_;
  const Admit admit_;
  const ControlLimits limits_;
  const Spawn spawn_;
  const Pause pause_;
  LineBudget budget_;

  // Open connections, so the destructor can end them.
  Mutex connMu_;
  std::condition_variable connDone_;
  std::set<LocalConn*> conns_ GUARDED_BY(connMu_);
  size_t liveConns_ GUARDED_BY(connMu_) = 0;
  bool closing_ GUARDED_BY(connMu_) = false;  // set by the destructor
};

}  // namespace orlinq
