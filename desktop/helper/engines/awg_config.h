// The configuration text for the userspace AmneziaWG device: the body of a
// WireGuard cross-platform "set" operation with the nine AmneziaWG keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/ip.h"
#include "helper/protocol.h"

namespace orlinq {

// A standard Base64 key (padding required; CR and LF skipped) of exactly 32
// bytes, as 64 lower-case hexadecimal digits; else "invalid key".
Result<std::string> hexKey(std::string_view key);

// The device text for `config`, with the already resolved `server` and the
// already validated `port` as the peer's endpoint. Fails with "invalid key"
// (private key first, then server key) or "invalid connection settings"
// (the first of the nine obfuscation parameters that is missing, empty, or
// holds CR, LF or "=").
Result<std::string> awgUAPI(const AWGConfig& config, const IPAddr& server, uint16_t port);

}  // namespace orlinq
