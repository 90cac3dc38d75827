// The bytes that request lines may hold in memory beyond each connection's
// first buffer, shared by every connection of the control server. A reader
// whose line outgrows its first buffer asks for a large buffer here and waits
// while the budget is spent, reading nothing more from its client meanwhile;
// it gives it back once the line has been answered. Each reader asks for its
// whole large buffer at once, so holders never wait on one another and every
// legal line is answered once those ahead of it are.
#pragma once

#include <condition_variable>
#include <cstddef>

#include "common/thread_annotations.h"

namespace orlinq {

class LineBudget {
 public:
  explicit LineBudget(size_t bytes) : free_(bytes) {}

  // Waits until `bytes` are free and takes them. False once closed.
  bool acquire(size_t bytes) EXCLUDES(mu_);
  void release(size_t bytes) EXCLUDES(mu_);
  // Wakes every waiter; acquire() fails from now on.
  void close() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable freed_;
  size_t free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orlinq
