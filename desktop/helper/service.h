// The tunnel state of the helper and the commands that change it. One
// `service` record exists per run; every connection and the stop path share
// it, and `mu` makes their commands run one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/local_socket.h"
#include "helper/local.h"
#include "helper/protocol.h"
#include "helper/tunnel.h"

namespace orlinq {

// Decides whether an accepted connection is served.
using Admit = std::function<bool(const LocalConn&)>;

class service {
 public:
  explicit service(Engines engines);
  ~service();

  // Executes one command under `mu`.
  Response handle(const Request& req);

  // Closes the running tunnel. Afterwards "up" is refused: the process is
  // about to end and nothing would be left to take a new tunnel down.
  void stop();

  // Accepts connections until accepting fails, serving each on a task of
  // its own. It must have returned before the record is destroyed; open
  // connections are ended by the destructor.
  void accept(LocalListener& listener, const Admit& admit);
  // Serves one connection until it ends.
  void serve(LocalConn conn, const Admit& admit);

 private:
  Response status();                      // needs mu held
  void closeActive();                     // needs mu held
  TunnelResult up(const Request& req);    // needs mu held

  const Engines engines_;
  std::mutex mu;
  std::unique_ptr<tunnel> active;  // guarded by mu
  std::string engine;              // guarded by mu; empty exactly when active is null
  bool stopped = false;            // guarded by mu

  // Open connections, so the destructor can end them.
  std::mutex connMu_;
  std::condition_variable connDone_;
  std::set<LocalConn*> conns_;  // guarded by connMu_
  int liveConns_ = 0;           // guarded by connMu_
  bool closing_ = false;        // guarded by connMu_; set by the destructor
};

}  // namespace orlinq
