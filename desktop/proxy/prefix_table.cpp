#include "proxy/prefix_table.h"

#include <algorithm>

namespace orlinq::proxy {
namespace {

template <class Key>
Key keyOf(const IPAddr& a) {
  Key k = 0;
  for (size_t i = 0; i < a.size(); ++i) k = Key(k << 8) | a.bytes()[i];
  return k;
}

template <class Key>
struct Span {
  Key first, last;
  int bits;
  uint32_t value;
};

// Sorted by start, outer prefixes before the ones nested in them; a walk
// with a stack of the prefixes still open then yields the boundaries.
template <class Key>
std::vector<PrefixTable::Boundary<Key>> flatten(std::vector<Span<Key>> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span<Key>& a, const Span<Key>& b) {
    return a.first != b.first ? a.first < b.first : a.bits < b.bits;
  });
  std::vector<PrefixTable::Boundary<Key>> out;
  auto mark = [&out](Key at, uint32_t value) {
    if (!out.empty() && out.back().start == at) {
      out.back().value = value;
    } else {
      out.push_back({at, value});
    }
  };
  std::vector<Span<Key>> open;
  // Ends the open prefixes that stop before `next` (all of them without
  // it); past each, the range falls back to the prefix around it, if any.
  auto closeUntil = [&](std::optional<Key> next) {
    while (!open.empty() && (!next || open.back().last < *next)) {
      Span<Key> done = open.back();
      open.pop_back();
      if (done.last == Key(~Key(0))) continue;  // ends at the top of the space
      if (open.empty()) {
        mark(done.last + 1, PrefixTable::kNone);
      } else if (open.back().last > done.last) {
        mark(done.last + 1, open.back().value);
      }
    }
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span<Key>& s = spans[i];
    if (i > 0 && spans[i - 1].first == s.first && spans[i - 1].bits == s.bits) continue;
    closeUntil(s.first);
    mark(s.first, s.value);
    open.push_back(s);
  }
  closeUntil(std::nullopt);
  // Neighbours with the same value are one range.
  std::vector<PrefixTable::Boundary<Key>> merged;
  merged.reserve(out.size());
  for (const auto& b : out)
    if (merged.empty() || merged.back().value != b.value) merged.push_back(b);
  merged.shrink_to_fit();
  return merged;
}

template <class Key>
std::optional<uint32_t> find(const std::vector<PrefixTable::Boundary<Key>>& table, Key k) {
  auto it = std::upper_bound(table.begin(), table.end(), k,
                             [](Key key, const auto& b) { return key < b.start; });
  if (it == table.begin()) return std::nullopt;
  uint32_t v = std::prev(it)->value;
  if (v == PrefixTable::kNone) return std::nullopt;
  return v;
}

}  // namespace

PrefixTable::PrefixTable(const std::vector<std::pair<IPPrefix, uint32_t>>& prefixes) {
  std::vector<Span<uint32_t>> s4;
  std::vector<Span<Uint128>> s6;
  for (const auto& [prefix, value] : prefixes) {
    IPPrefix p = prefix.masked();
    if (p.addr.is4()) {
      uint32_t first = keyOf<uint32_t>(p.addr);
      uint32_t hostMask = p.bits == 0 ? UINT32_MAX : (p.bits == 32 ? 0 : (UINT32_MAX >> p.bits));
      s4.push_back({first, first | hostMask, p.bits, value});
    } else {
      Uint128 first = keyOf<Uint128>(p.addr);
      Uint128 all = ~Uint128(0);
      Uint128 hostMask = p.bits == 0 ? all : (p.bits == 128 ? 0 : (all >> p.bits));
      s6.push_back({first, first | hostMask, p.bits, value});
    }
  }
  v4_ = flatten(std::move(s4));
  v6_ = flatten(std::move(s6));
}

std::optional<uint32_t> PrefixTable::lookup(const IPAddr& addr) const {
  IPAddr a = addr.unmap();
  if (a.is4()) return find(v4_, keyOf<uint32_t>(a));
  return find(v6_, keyOf<Uint128>(a));
}

}  // namespace orlinq::proxy
