// A queue that hands items from one task to another in the order sent. The
// run loop takes control requests from one and posts status reports to
// another. Sending never blocks, so a control handler can always hand its
// control over; receiving waits for the next item or for close().
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orlinq {

template <class T>
class Chan {
 public:
  // Notifies with the lock held: a receiver that then destroys the queue
  // cannot do so while the notification is still under way.
  void send(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_one();
  }

  // The next item, or nothing once the queue is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Items already sent can still be received; recv() then stops waiting.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace orlinq
