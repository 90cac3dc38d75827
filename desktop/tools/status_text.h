// The helper's "status" answer in words, for a person at a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orlinq::ctl {

struct Status {
  bool up = false;
  std::string engine;  // empty when down
  uint64_t rx = 0;     // bytes received by the tunnel adapter
  uint64_t tx = 0;     // bytes sent
};

// Reads a response line. Errors: the helper's own error text for an answer
// with "ok" false; "unreadable answer" for anything that is not a response.
Result<Status> readStatus(std::string_view line);

// "1023 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string bytesText(uint64_t bytes);

// "up (engine xray): received 12.0 MiB, sent 1.5 MiB" or "down".
std::string statusText(const Status& s);

// One line of "watch": the rates between two answers `seconds` apart and
// the totals of the later one, e.g. "up (xray)  in 1.2 MiB/s  out 80.0
// KiB/s  (received 12.0 MiB, sent 1.5 MiB)". Counters that went back (a
// new tunnel) count from zero.
std::string rateText(const Status& before, const Status& now, double seconds);

}  // namespace orlinq::ctl
