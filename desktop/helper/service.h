// The tunnel state of the helper and the commands that change it. One
// `service` record exists per run; every connection and the stop path share
// it, and `mu_` makes their commands run one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "helper/protocol.h"
#include "helper/tunnel.h"

namespace orlinq {

class Service {
 public:
  explicit Service(Engines engines);

  // Executes one command under `mu_`.
  Response handle(const Request& req) EXCLUDES(mu_);

  // Closes the running tunnel. From the moment it is called, "up" is
  // refused, the ones already waiting for `mu_` included, so a stop waits at
  // most for the command in progress: the process is about to end and
  // nothing would be left to take a new tunnel down.
  void stop() EXCLUDES(mu_);

 private:
  Response status() REQUIRES(mu_);
  void closeActive() REQUIRES(mu_);
  TunnelResult up(const Request& req) REQUIRES(mu_);

  const Engines engines_;
  Mutex mu_;
  std::unique_ptr<Tunnel> active_ GUARDED_BY(mu_);
  std::string engine_ GUARDED_BY(mu_);  // empty exactly when active_ is null
  std::atomic<bool> stopping_{false};
};

}  // namespace orlinq
