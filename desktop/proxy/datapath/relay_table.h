// The relays of one kind (TCP connections or UDP flows) in order of their
// last activity, counted in total and per host address, so that a cap can
// make room by ending one. Those whose far side has answered are ended only
// when no other is left: a flood of new connections that never get an
// answer then ends its own, not the host's working ones. All operations
// but victimFor() are constant-time.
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
    bool answered = false;
  };
  using Handle = std::list<Entry>::iterator;

  Handle add(Relay* relay, const IPAddr& source);
  void remove(Handle h);
  // The relay moved bytes: it is now the most recently active.
  void touch(Handle h) {
    auto& list = h->answered ? answered_ : waiting_;
    list.splice(list.end(), list, h);
  }
  // The far side sent something.
  void answered(Handle h) {
    if (h->answered) return;
    h->answered = true;
    answered_.splice(answered_.end(), waiting_, h);
  }

  // The relay to end before one more from `source` may join, when `total`
  // are there already, or `perSource` from `source`: the least recently
  // active of those not answered, else of all; null when there is room.
  Relay* victimFor(const IPAddr& source, size_t total, size_t perSource) const;

  size_t size() const { return waiting_.size() + answered_.size(); }

 private:
  std::list<Entry> waiting_, answered_;  // least recently active first
  std::unordered_map<std::string, size_t> perSource_;
};

}  // namespace orlinq::proxy
