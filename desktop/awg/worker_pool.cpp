#include "awg/worker_pool.h"

#include <algorithm>

namespace orlinq::awg {

WorkerPool::WorkerPool(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helperLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : helpers_) t.join();
}

unsigned WorkerPool::defaultHelpers() {
  // Two pools (send and receive) share the cores with the TUN and UDP readers
  // and with the host's own network stack. On two cores, helpers only added
  // hand-off cost (measured with scripts/bench-awg.sh: 1.48 against 1.71
  // Gbit/s, 3.9 against 2.8 CPU s/GB), so they start at four cores.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 4 ? std::min(cores / 2 - 1, 3u) : 0;
}

void WorkerPool::run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
  const std::size_t shares = std::min<std::size_t>(helpers_.size() + 1, n / kMinPerShare);
  if (shares <= 1) {
    fn(0, n);
    return;
  }
  std::unique_lock lock(mu_);
  fn_ = &fn;
  n_ = n;
  shares_ = shares;
  next_ = 0;
  pending_ = shares;
  const std::uint64_t gen = ++gen_;
  start_.notify_all();
  work(gen, lock);
  done_.wait(lock, [&] { return pending_ == 0; });
  fn_ = nullptr;
}

void WorkerPool::work(std::uint64_t gen, std::unique_lock<std::mutex>& lock) {
  while (gen_ == gen && next_ < shares_) {
    const std::size_t share = next_++;
    const auto* fn = fn_;
    const std::size_t begin = n_ * share / shares_, end = n_ * (share + 1) / shares_;
    lock.unlock();
    (*fn)(begin, end);
    lock.lock();
    if (--pending_ == 0) done_.notify_all();
  }
}

void WorkerPool::helperLoop() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = gen_;
  for (;;) {
    start_.wait(lock, [&] { return stop_ || gen_ != seen; });
    if (stop_) return;
    seen = gen_;
    work(seen, lock);
  }
}

}  // namespace orlinq::awg
