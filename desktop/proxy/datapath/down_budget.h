// The budget for bytes toward the host across all TCP relays: what relays
// wrote into the stack that the host has not acknowledged yet. The stack's
// send buffer bounds each relay's part; this bounds them together. While
// less than three quarters of the budget is held, a relay may take what
// fits in that; past it, a relay may hold up to its even share of the last
// quarter among as many relays as there can be. Relays hold more than that
// share only from the first three quarters, so each one's share is always
// there: one whose host reads fast keeps moving while those whose hosts
// read slowly wait. A relay that found no room waits here and is resumed on
// the loop once some is freed. Used on the loop's thread only.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace orlinq::proxy {

class Relay;

class DownBudget {
 public:
  // `budget` bytes for at most `relays` relays.
  DownBudget(size_t budget, size_t relays)
      : budget_(budget), share_(budget / 4 / std::max<size_t>(relays, 1)) {}

  // How many more bytes a relay holding `held` may write toward its host.
  size_t allowance(size_t held) const;
  void hold(size_t n);
  // `n` were acknowledged by their host.
  void release(size_t n) { held_ -= n; }
  // `relay` found no room; its resumeDown() runs once some is freed.
  void wait(std::weak_ptr<Relay> relay) { waiting_.push_back(std::move(relay)); }
  // Resumes the waiting relays later on `io`, when there are any.
  void resumeLater(asio::io_context& io);

  size_t budget() const { return budget_; }
  size_t share() const { return share_; }
  size_t held() const { return held_; }
  size_t peak() const { return peak_; }  // the most held at once so far

 private:
  size_t budget_, share_;
  size_t held_ = 0, peak_ = 0;
  std::vector<std::weak_ptr<Relay>> waiting_;
  bool resumeQueued_ = false;
};

}  // namespace orlinq::proxy
