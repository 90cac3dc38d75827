/*
 * Keeps relays in two lists by last activity, with a count per source address, and picks the one
 * to end when a cap is reached.
 */
#include "proxy/datapath/relay_table.h"

namespace orlinq::proxy {
namespace {

std::string key(const IPAddr& a) {
  // Unmapped, so that an IPv4 address and its IPv6-mapped form count as one source.
  const IPAddr u = a.unmap();
  return std::string(reinterpret_cast<const char*>(u.bytes()), u.size());
}

}  // namespace

RelayTable::Handle RelayTable::add(Relay* relay, const IPAddr& source) {
  std::string k = key(source);
  ++perSource_[k];
  return waiting_.insert(waiting_.end(), Entry{relay, std::move(k)});
}

void RelayTable::remove(Handle h) {
  auto it = perSource_.find(h->source);
  if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
  (h->answered ? answered_ : waiting_).erase(h);
}

Relay* RelayTable::victimFor(const IPAddr& source, size_t total, size_t perSource) const {
  if (size() == 0) return nullptr;
  // The total cap comes first, and its victim may belong to another source.
  if (size() >= total) return (waiting_.empty() ? answered_ : waiting_).front().relay;
  const std::string k = key(source);
  auto it = perSource_.find(k);
  if (it == perSource_.end() || it->second < perSource) return nullptr;
  // Walks from the least recently active entry, unanswered relays before answered ones.
  for (const auto* list : {&waiting_, &answered_})
    for (const Entry& e : *list)
      if (e.source == k) return e.relay;
  return nullptr;
}

}  // namespace orlinq::proxy
