// The Noise IKpsk2 handshake of WireGuard: building and reading initiation and
// response messages, and deriving the transport keys. Pure functions over a
// handshake state; the caller holds the peer's lock while using them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "awg/crypto/primitives.h"

namespace orlinq::awg {

using Timestamp = std::array<std::uint8_t, 12>;  // TAI64N

// Our static key pair and what is derived from it.
struct Identity {
  Key privateKey, publicKey;
  Key mac1Key;    // HASH("mac1----" || our public): checks MAC1 of messages to us
  Key cookieKey;  // HASH("cookie--" || our public): seals our cookie replies
  bool present = false;
  void set(const Key& priv);
  void clear();
};

enum class HandshakeStage { none, initiationSent, responseSent };

// One handshake in progress with a peer; wiped when dropped.
struct Handshake {
  HandshakeStage stage = HandshakeStage::none;
  Key hash, chainingKey;
  Key ephemeralPrivate;
  Key remoteEphemeral;
  std::uint32_t localIndex = 0, remoteIndex = 0;
  void clear();
};

// The inputs of a handshake that belong to one peer.
struct PeerKeys {
  Key remoteStatic;
  Key staticStatic;  // DH(our private, peer public), precomputed
  Key presharedKey;
};

// Transport keys from a finished handshake.
struct SessionKeys {
  Key send, receive;
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
};

// TAI64N of the current time, nanoseconds rounded down to 2^24.
Timestamp tai64nNow();

// Writes the 148-byte initiation except its MACs; fills hs. False if the peer
// key gives a low-order DH result.
bool initiationCreate(std::uint8_t* msg, std::uint32_t type, Handshake& hs, const Identity& self,
                      const PeerKeys& peer, std::uint32_t localIndex);

// What the responder learns from a valid initiation.
struct ReceivedInitiation {
  Key remoteStatic;
  Timestamp timestamp{};
  Handshake hs;  // chaining key, hash, remote ephemeral and index, ready for the response
};

// Decrypts and checks an initiation to us; nullopt when it fails.
// staticStaticFor returns the precomputed DH for a known peer key, or nullptr.
template <class Lookup>
std::optional<ReceivedInitiation> initiationConsume(const std::uint8_t* msg, const Identity& self,
                                                    Lookup staticStaticFor);

// Writes the 92-byte response except its MACs and returns the session keys.
std::optional<SessionKeys> responseCreate(std::uint8_t* msg, std::uint32_t type, Handshake& hs,
                                          const PeerKeys& peer, std::uint32_t localIndex);

// Reads the response to our initiation held in hs; returns the session keys.
std::optional<SessionKeys> responseConsume(const std::uint8_t* msg, Handshake& hs,
                                           const Identity& self, const PeerKeys& peer);

// Internals shared with the template above.
namespace noise_detail {
bool consumeWith(const std::uint8_t* msg, const Identity& self, ReceivedInitiation& out);
bool finishInitiation(const std::uint8_t* msg, const Key& staticStatic, ReceivedInitiation& out);
}  // namespace noise_detail

template <class Lookup>
std::optional<ReceivedInitiation> initiationConsume(const std::uint8_t* msg, const Identity& self,
                                                    Lookup staticStaticFor) {
  ReceivedInitiation out;
  if (!noise_detail::consumeWith(msg, self, out)) return std::nullopt;
  const Key* ss = staticStaticFor(out.remoteStatic);
  if (!ss || !noise_detail::finishInitiation(msg, *ss, out)) return std::nullopt;
  return out;
}

}  // namespace orlinq::awg
