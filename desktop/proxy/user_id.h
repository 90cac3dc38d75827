// VLESS user IDs: a UUID in its 8-4-4-4-12 hex form, or a text of 1 to 30
// bytes that VLESS peers map to the name-based (version 5) UUID under the
// all-zero namespace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orlinq::proxy {

// The 16 bytes of the user ID, or nullopt for a text that is neither a UUID
// nor 1 to 30 bytes long.
std::optional<std::array<uint8_t, 16>> parseUserId(std::string_view text);

// SHA-1 of `data`; the name-based UUID needs it and nothing here is secret.
std::array<uint8_t, 20> sha1(std::string_view data);

}  // namespace orlinq::proxy
