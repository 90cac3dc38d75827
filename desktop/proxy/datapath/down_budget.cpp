/*
 * Shares one byte budget among the relays writing toward their hosts: it grants each a further
 * amount, counts what is held and wakes the waiting ones through the loop.
 */
#include "proxy/datapath/down_budget.h"

#include <algorithm>

#include "proxy/datapath/context.h"

namespace orlinq::proxy {

size_t DownBudget::allowance(size_t held) const {
  if (held_ >= budget_) return 0;
  const size_t firstPart = budget_ - budget_ / 4;
  if (held_ < firstPart) return firstPart - held_;
  // With 32 MiB for 1,024 relays a share is 8 KiB: past 24 MiB held, a relay holding 3 KiB gets at
  // most 5 KiB more.
  return held < share_ ? std::min(budget_ - held_, share_ - held) : 0;
}

void DownBudget::hold(size_t n) {
  held_ += n;
  peak_ = std::max(peak_, held_);
}

void DownBudget::resumeLater(asio::io_context& io) {
  if (waiting_.empty() || resumeQueued_) return;
  resumeQueued_ = true;
  asio::post(io, [this] {
    // Cleared before relays run, so one that releases bytes while resuming can queue another
    // round.
    resumeQueued_ = false;
    // A relay that finds no room again waits again, at the back.
    auto waiting = std::exchange(waiting_, {});
    for (auto& weak : waiting)
      if (auto relay = weak.lock()) relay->resumeDown();
  });
}

}  // namespace orlinq::proxy
