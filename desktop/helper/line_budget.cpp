#include "helper/line_budget.h"

namespace orlinq {

bool LineBudget::acquire(size_t bytes) {
  MutexLock lock(mu_);
  while (!closed_ && free_ < bytes) lock.wait(freed_);
  if (closed_) return false;
  free_ -= bytes;
  return true;
}

void LineBudget::release(size_t bytes) {
  {
    MutexLock lock(mu_);
    free_ += bytes;
  }
  freed_.notify_all();
}

void LineBudget::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

}  // namespace orlinq
