/*
 * Asks the relays waiting for a batch, once a tick, whether they still wait, and lets the timer
 * rest once none is left.
 */
#include "proxy/datapath/read_batch.h"

#include "proxy/datapath/context.h"

namespace orlinq::proxy {

void ReadBatching::watch(const std::shared_ptr<Relay>& relay) {
  waiting_.push_back(relay);
  arm();
}

void ReadBatching::stop() {
  stopped_ = true;
  waiting_.clear();
  timer_.cancel();
}

void ReadBatching::arm() {
  if (armed_ || stopped_ || waiting_.empty()) return;
  armed_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([this](const asio::error_code& ec) {
    armed_ = false;
    if (ec || stopped_) return;
    ++tick_;
    std::vector<std::weak_ptr<Relay>> asked;
    // Swapped out so that waiting_ can be refilled during the walk; a relay that ended or answers
    // no is not put back.
    asked.swap(waiting_);
    for (auto& weak : asked) {
      auto relay = weak.lock();
      if (relay && relay->batchOverdue(tick_)) waiting_.push_back(std::move(weak));
    }
    arm();
  });
}

}  // namespace orlinq::proxy
