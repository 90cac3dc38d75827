// Follows the kernel's route and link changes (rtnetlink multicast groups)
// in the network namespace of the thread that starts it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "common/error.h"

namespace orlinq::net {

class RouteMonitor {
 public:
  // Calls `onChange` on the monitor's own thread after every batch of IPv4
  // or IPv6 route changes and link changes (also when the kernel dropped
  // notices for want of buffer space), until the monitor is destroyed.
  static Result<std::unique_ptr<RouteMonitor>> start(std::function<void()> onChange);
  // Stops the thread; waits for a call of `onChange` in progress.
  ~RouteMonitor();

  RouteMonitor(const RouteMonitor&) = delete;
  RouteMonitor& operator=(const RouteMonitor&) = delete;

 private:
  RouteMonitor(int sock, int wake, std::function<void()> onChange);
  void run();

  int sock_;
  int wake_;  // eventfd that ends the thread
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace orlinq::net
