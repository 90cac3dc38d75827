// The "set" text of the configuration protocol, parsed into one request that
// the device checks as a whole before applying any of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "awg/crypto/primitives.h"
#include "awg/ip.h"
#include "awg/obfuscation.h"
#include "common/error.h"
#include "common/ip.h"

namespace orlinq::awg {

struct PeerRequest {
  Key publicKey;
  bool updateOnly = false, remove = false, replaceAllowedIps = false;
  std::optional<Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> keepaliveInterval;
  std::vector<IPPrefix> allowedIps;  // host bits cleared
};

// The AmneziaWG keys given in the text; absent ones keep their current value.
struct ObfuscationRequest {
  std::optional<std::int64_t> jc, jmin, jmax, s1, s2;
  std::optional<std::uint32_t> h1, h2, h3, h4;
  ObfuscationValues over(ObfuscationValues current) const;
};

struct SetRequest {
  std::optional<Key> privateKey;  // all zero: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;
  ObfuscationRequest obfuscation;
  std::vector<PeerRequest> peers;
};

// Parses "key=value" lines (no "set=1" header, an empty line or the end
// finishes). Any unknown key or bad value fails the whole text.
Result<SetRequest> uapiParseSet(std::string_view text);

std::string hexOf(const Key& k);
bool keyFromHex(std::string_view hex, Key& out);

}  // namespace orlinq::awg
