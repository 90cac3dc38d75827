// A set of filters held in a dynamic filtering session of its own: the DNS
// filters and the IPv6 block are both made this way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/host.h"

namespace orlinq::net {

// A sublayer of our own: its key, its name and its weight.
struct Sublayer {
  Guid key;
  const char* name;
  std::uint16_t weight;
};

// Opens a new dynamic session and, in one transaction, adds `sublayer` and
// the filters `rules` gives for this program's file (in their order), then
// commits. Fails with "program file: %w", the session's opening error,
// "begin: %w", "sublayer: %w", "filter: %w" or "commit: %w"; a failure
// leaves no filter. Dropping the session removes them all.
Result<std::unique_ptr<FilterSession>> openFilterSet(
    HostPort& host, const Sublayer& sublayer,
    const std::function<std::vector<FilterRule>(const std::string& program)>& rules);

}  // namespace orlinq::net
