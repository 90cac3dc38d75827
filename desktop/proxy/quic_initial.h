// Opens the client Initial packets of QUIC versions 1 (RFC 9001) and 2
// (RFC 9369): the keys come from the packet's Destination Connection ID
// alone, so anyone on the path can read the ClientHello they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orlinq::proxy {

inline constexpr uint32_t kQuicV1 = 0x00000001;
inline constexpr uint32_t kQuicV2 = 0x6b3343cf;

struct QuicInitialKeys {
  uint8_t key[16];
  uint8_t iv[12];
  uint8_t hp[16];
};

// The client's Initial keys for a version and a Destination Connection ID;
// nullopt for a version other than 1 and 2.
std::optional<QuicInitialKeys> quicClientInitialKeys(uint32_t version,
                                                     std::span<const uint8_t> dcid);

// One long-header packet at the start of a datagram's remaining bytes.
struct QuicLongPacket {
  size_t size = 0;             // bytes the packet takes; 0: none can be told
  bool initial = false;        // a v1/v2 Initial
  std::vector<uint8_t> frames; // its decrypted payload, when it opened
  bool opened = false;
};

// The client Initial keys last derived, by version and Destination
// Connection ID: the Initials of one connection, coalesced in a datagram
// and across its first datagrams, share them, and deriving them costs two
// HKDF extractions and four expansions.
struct QuicKeyCache {
  uint32_t version = 0;
  std::vector<uint8_t> dcid;
  std::optional<QuicInitialKeys> keys;
  int derived = 0;  // how often keys were derived
  const std::optional<QuicInitialKeys>& get(uint32_t version, std::span<const uint8_t> dcid);
};

// Reads the packet at the start of `data`. Only long-header packets of
// versions 1 and 2 that carry a Length have a size; an Initial among them is
// opened with the client's keys (a packet that fails authentication is
// reported as not opened). Every length is checked against `data`.
QuicLongPacket readQuicLongPacket(std::span<const uint8_t> data, QuicKeyCache& keys);
QuicLongPacket readQuicLongPacket(std::span<const uint8_t> data);

// A QUIC variable-length integer at data[at]; advances `at`. False when it
// runs past the end.
bool readQuicVarint(std::span<const uint8_t> data, size_t& at, uint64_t& value);

}  // namespace orlinq::proxy
