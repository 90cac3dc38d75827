// The client side of REALITY over the TLS 1.3 client: the ClientHello's
// session ID carries a sealed token (client version, time, short ID) under a
// key shared with the server through the X25519 key share, and the server
// proves itself with an Ed25519 certificate whose signature is an HMAC under
// that key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "tls13/bytes.h"
#include "tls13/client.h"

namespace orlinq::tls13::reality {

struct Version {
  uint8_t major, minor, patch;
};
// What this client announces. Servers turn clients below 26.3.27 away by
// default (since mid-2026), so that is the floor.
constexpr Version kClientVersion{26, 3, 27};

// HKDF-SHA256 of X25519(our share's key, the server's public key), salted with
// the first 20 bytes of the hello's random, info "REALITY".
Result<Secret> authKey(const KeyShare& x25519, ByteView serverPublicKey, ByteView helloRandom);

// Seals version, a reserved zero byte, `unixTime` (big-endian) and `shortId`
// into the session ID of `hello` (a ClientHello handshake message) with
// AES-256-GCM under `key`: the nonce is the last 12 bytes of the random, the
// additional data the whole hello with the session ID zeroed.
Status sealSessionId(Bytes& hello, ByteView key, uint32_t unixTime,
                     const std::array<uint8_t, 8>& shortId, Version version = kClientVersion);

// True when `cert` carries an Ed25519 key and its signature is
// HMAC-SHA512(key, that public key): the server holds the private key.
bool certificateProves(X509* cert, ByteView key);

struct Params {
  std::array<uint8_t, 32> serverPublicKey{};
  std::array<uint8_t, 8> shortId{};
  Version version = kClientVersion;
  std::function<uint32_t()> now;  // Unix time; the system clock when empty
};

// Sets the session ID seal, the certificate check and Ed25519 acceptance on
// `options`. A server that does not prove itself (the connection reached the
// real site) fails the handshake with "reality: ...".
void configure(ClientOptions& options, Params params);

}  // namespace orlinq::tls13::reality
