// AmneziaWG obfuscation: the nine values, their checks, and the classification
// of received datagrams by size and header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "awg/conn/bind.h"
#include "common/error.h"

namespace orlinq::awg {

// The values as written in a set text (defaults: plain WireGuard).
struct ObfuscationValues {
  std::int64_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  std::uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
  bool operator==(const ObfuscationValues&) const = default;
};

// The most junk datagrams before one initiation (AmneziaWG documents jc in
// [0, 128]); a larger jc is refused.
inline constexpr std::int64_t kMaxJunkCount = 128;

// Checked values the device runs with.
struct Obfuscation {
  ObfuscationValues v;  // h1..h4 already mapped from 0..4 to their defaults
  bool enabled = false;
};

// Checks the values against each other and against the largest datagram
// the bind handles (Bind::maxDatagram()); every failure is the same refusal
// (the set operation answers EINVAL), the text says which rule failed.
Result<Obfuscation> obfuscationCheck(ObfuscationValues values, std::size_t maxDatagram = kUdpMaxDatagram);

enum class MessageKind { drop, initiation, response, cookieReply, data };

struct Classified {
  MessageKind kind = MessageKind::drop;
  std::size_t offset = 0;  // where the bare message starts (after any prefix)
};

Classified classify(const Obfuscation& o, std::span<const std::uint8_t> datagram);

}  // namespace orlinq::awg
