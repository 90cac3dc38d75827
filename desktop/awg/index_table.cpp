#include "awg/index_table.h"

#include <mutex>

#include "awg/crypto/primitives.h"

namespace orlinq::awg {

std::uint32_t IndexTable::add(std::shared_ptr<Peer> peer) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::uint32_t index;
    randomBytes({reinterpret_cast<std::uint8_t*>(&index), sizeof index});
    if (map_.emplace(index, IndexEntry{peer, nullptr}).second) return index;
  }
}

void IndexTable::attach(std::uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mu_);
  auto it = map_.find(index);
  if (it != map_.end()) it->second.keypair = std::move(keypair);
}

void IndexTable::remove(std::uint32_t index) {
  std::unique_lock lock(mu_);
  map_.erase(index);
}

IndexEntry IndexTable::find(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(index);
  return it == map_.end() ? IndexEntry{} : it->second;
}

void IndexTable::clear() {
  std::unique_lock lock(mu_);
  map_.clear();
}

}  // namespace orlinq::awg
