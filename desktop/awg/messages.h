// Wire layouts and constants of the WireGuard messages, and little-endian helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orlinq::awg {

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;  // type, receiver, counter
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinDataSize = kDataHeaderSize + kTagSize;  // a keepalive
inline constexpr std::size_t kPaddingMultiple = 16;

// Offsets inside the initiation.
namespace initiation {
inline constexpr std::size_t sender = 4, ephemeral = 8, encryptedStatic = 40,
                             encryptedTimestamp = 88, mac1 = 116, mac2 = 132;
}
// Offsets inside the response.
namespace response {
inline constexpr std::size_t sender = 4, receiver = 8, ephemeral = 12, encryptedEmpty = 44,
                             mac1 = 60, mac2 = 76;
}
// Offsets inside the cookie reply.
namespace cookie_reply {
inline constexpr std::size_t receiver = 4, nonce = 8, encryptedCookie = 32;
}

// Timers and limits of the protocol.
using Clock = std::chrono::steady_clock;
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr int kMaxHandshakeAttempts = 18;
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr int kRekeyJitterMs = 334;
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
inline constexpr auto kMinInitiationInterval = std::chrono::milliseconds(20);  // 50 per second
inline constexpr auto kInitiatorRekeyOnReceive = std::chrono::seconds(165);

inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, std::uint32_t(v));
  put32(p + 4, std::uint32_t(v >> 32));
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32;
}

}  // namespace orlinq::awg
