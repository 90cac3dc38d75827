// Local session indices: the receiver field of incoming messages names either
// a handshake in progress or a keypair of one peer.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "awg/peer.h"

namespace orlinq::awg {

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null: a handshake of peer
};

// Lock: mu_ (shared for lookups on the data path, exclusive for changes).
class IndexTable {
 public:
  // A fresh random index for peer's next handshake.
  std::uint32_t add(std::shared_ptr<Peer> peer);
  void attach(std::uint32_t index, std::shared_ptr<Keypair> keypair);
  void remove(std::uint32_t index);
  IndexEntry find(std::uint32_t index) const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, IndexEntry> map_;
};

}  // namespace orlinq::awg
