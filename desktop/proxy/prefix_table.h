// Longest-prefix match over IPv4 and IPv6 prefixes, built once and then
// only read. The prefixes become sorted, disjoint address ranges, each
// holding the value of the longest prefix that covers it, so a lookup is
// one binary search and 400,000 prefixes take a few megabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/ip.h"

namespace orlinq::proxy {

__extension__ typedef unsigned __int128 Uint128;

class PrefixTable {
 public:
  // Each prefix with its value. A prefix given twice keeps its first value.
  explicit PrefixTable(const std::vector<std::pair<IPPrefix, uint32_t>>& prefixes);
  PrefixTable() = default;

  // The value of the longest prefix holding `addr`; IPv4-mapped IPv6
  // addresses are looked up as IPv4.
  std::optional<uint32_t> lookup(const IPAddr& addr) const;

  size_t ranges() const { return v4_.size() + v6_.size(); }

  // A boundary: from `start` up to the next boundary, `value` applies
  // (kNone: no prefix covers the range).
  template <class Key>
  struct Boundary {
    Key start;
    uint32_t value;
  };
  static constexpr uint32_t kNone = UINT32_MAX;

 private:
  std::vector<Boundary<uint32_t>> v4_;
  std::vector<Boundary<Uint128>> v6_;
};

}  // namespace orlinq::proxy
