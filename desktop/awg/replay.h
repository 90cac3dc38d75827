// Sliding replay window over transport counters (RFC 6479 bitmap of 8192
// bits; counters up to 8128 behind the newest are still accepted once).
// Owner: the receive worker of the keypair; not thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace orlinq::awg {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBits = 8192;
  static constexpr std::uint64_t kWordBits = 64;
  static constexpr std::uint64_t kWords = kBits / kWordBits;
  static constexpr std::uint64_t kWindow = kBits - kWordBits;  // 8128

  // True when the counter is new and inside the window; it is then recorded.
  // Call only after the packet authenticated, so forgeries cannot move the window.
  bool accept(std::uint64_t counter, std::uint64_t limit);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t newest_ = 0;
  bool any_ = false;
};

}  // namespace orlinq::awg
