#include "awg/replay.h"

#include <algorithm>

namespace orlinq::awg {

bool ReplayWindow::accept(std::uint64_t counter, std::uint64_t limit) {
  if (counter >= limit) return false;
  const std::uint64_t index = counter / kWordBits;
  if (!any_ || counter > newest_) {
    const std::uint64_t current = any_ ? newest_ / kWordBits : 0;
    // Clear the words that the window slides over (all of them on a big jump).
    std::uint64_t steps = any_ ? std::min(index - current, kWords) : kWords;
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(current + i) % kWords] = 0;
    newest_ = counter;
    any_ = true;
  } else if (newest_ - counter > kWindow) {
    return false;
  }
  std::uint64_t& word = bits_[index % kWords];
  const std::uint64_t bit = std::uint64_t(1) << (counter % kWordBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace orlinq::awg
