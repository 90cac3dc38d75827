// The relays of one kind (TCP connections or UDP flows) in order of their
// last activity, counted in total and per host address, so that a cap can
// make room by ending the one idle longest. All operations but
// leastActive() are constant-time.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "common/ip.h"

namespace orlinq::proxy {

class Relay;

class RelayTable {
 public:
  struct Entry {
    Relay* relay;
    std::string source;  // the host address's bytes
  };
  using Handle = std::list<Entry>::iterator;

  Handle add(Relay* relay, const IPAddr& source);
  void remove(Handle h);
  // The relay moved bytes: it is now the most recently active.
  void touch(Handle h) { order_.splice(order_.end(), order_, h); }

  // The relay to end before one more from `source` may join: the least
  // recently active of all when `total` are there already, else of those
  // from `source` when it has `perSource`; null when there is room.
  Relay* victimFor(const IPAddr& source, size_t total, size_t perSource) const;

  size_t size() const { return order_.size(); }

 private:
  std::list<Entry> order_;  // least recently active first
  std::unordered_map<std::string, size_t> perSource_;
};

}  // namespace orlinq::proxy
