// The allowed-IPs table: longest-prefix match from an address to a peer.
// Not thread-safe; the device guards it with its table lock.
#pragma once

#include <array>
#include <bitset>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/ip.h"

namespace orlinq::awg {

template <class Value>
class AllowedIps {
 public:
  // Inserting a prefix that is present moves it to the new value.
  void insert(const IPPrefix& p, Value v) {
    auto& fam = family(p.addr.is6());
    fam.byLength[p.bits][keyOf(p.addr.bytes(), p.addr.size(), p.bits)] = v;
    fam.used.set(p.bits);
  }

  void removeValue(const Value& v) {
    for (auto* fam : {&v4_, &v6_})
      for (int len = 0; len <= 128; ++len) {
        auto& m = fam->byLength[len];
        std::erase_if(m, [&](const auto& e) { return e.second == v; });
        if (m.empty()) fam->used.reset(len);
      }
  }

  // The value of the longest prefix holding addr, or Value{} when none.
  Value lookup(const std::uint8_t* addr, bool v6) const {
    const auto& fam = v6 ? v6_ : v4_;
    const int maxLen = v6 ? 128 : 32;
    for (int len = maxLen; len >= 0; --len) {
      if (!fam.used.test(len)) continue;
      auto it = fam.byLength[len].find(keyOf(addr, v6 ? 16 : 4, len));
      if (it != fam.byLength[len].end()) return it->second;
    }
    return Value{};
  }

  std::vector<IPPrefix> prefixesOf(const Value& v) const {
    std::vector<IPPrefix> out;
    for (const auto* fam : {&v4_, &v6_})
      for (int len = 0; len <= 128; ++len)
        for (const auto& [k, val] : fam->byLength[len])
          if (val == v) out.push_back(prefixOf(k, len, fam == &v6_));
    return out;
  }

  void clear() {
    v4_ = {};
    v6_ = {};
  }

 private:
  struct Key128 {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Key128&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key128& k) const {
      return std::hash<std::uint64_t>()(k.hi * 0x9E3779B97F4A7C15ull ^ k.lo);
    }
  };
  struct Family {
    std::array<std::unordered_map<Key128, Value, Hash>, 129> byLength;
    std::bitset<129> used;
  };

  Family& family(bool v6) { return v6 ? v6_ : v4_; }

  // The first `bits` bits of the `size` address bytes at `addr`.
  static Key128 keyOf(const std::uint8_t* addr, std::size_t size, int bits) {
    std::uint8_t b[16] = {};
    std::memcpy(b, addr, size);
    for (int i = 0; i < 16; ++i) {
      int keep = bits - i * 8;
      if (keep < 8) b[i] &= keep <= 0 ? 0 : std::uint8_t(0xff << (8 - keep));
    }
    Key128 k;
    for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | b[i];
    return k;
  }

  static IPPrefix prefixOf(const Key128& k, int bits, bool v6) {
    std::uint8_t b[16];
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(k.hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = std::uint8_t(k.lo >> (56 - 8 * i));
    return IPPrefix{IPAddr::fromBytes(b, v6 ? 16 : 4), bits};
  }

  Family v4_, v6_;
};

}  // namespace orlinq::awg
