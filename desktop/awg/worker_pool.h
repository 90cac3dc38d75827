// Helper threads for the crypto of a batch: the caller splits a loop of
// independent work into shares, takes one itself and returns when all are
// done. Ordering stays with the caller, which sends or delivers the batch in
// sequence afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orlinq::awg {

class WorkerPool {
 public:
  // `helpers` threads beside the caller (0: everything runs inline).
  explicit WorkerPool(unsigned helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(begin, end) over disjoint ranges covering [0, n) and waits for
  // all of them. Small loops run inline. One caller at a time.
  void run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn);

  // Helpers for each of the device's two pools on this machine.
  static unsigned defaultHelpers();

 private:
  void helperLoop();
  // Takes and runs shares of generation `gen` until none are left.
  void work(std::uint64_t gen, std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kMinPerShare = 8;

  std::mutex mu_;
  std::condition_variable start_, done_;
  // The current job; all guarded by mu_.
  const std::function<void(std::size_t, std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0, shares_ = 0, next_ = 0, pending_ = 0;
  std::uint64_t gen_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace orlinq::awg
