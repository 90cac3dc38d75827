// The ClientHello, shaped like a browser's. A HelloShape holds every choice of
// one connection (randoms, GREASE values, the extension order, the key
// shares), so the second hello after a HelloRetryRequest repeats the first
// with only the key share (and a cookie) changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tls13/bytes.h"

namespace orlinq::tls13 {

namespace ext {
constexpr uint16_t kServerName = 0;
constexpr uint16_t kStatusRequest = 5;
constexpr uint16_t kSupportedGroups = 10;
constexpr uint16_t kEcPointFormats = 11;
constexpr uint16_t kSignatureAlgorithms = 13;
constexpr uint16_t kAlpn = 16;
constexpr uint16_t kSct = 18;
constexpr uint16_t kExtendedMasterSecret = 23;
constexpr uint16_t kCompressCertificate = 27;
constexpr uint16_t kSessionTicket = 35;
constexpr uint16_t kPreSharedKey = 41;
constexpr uint16_t kSupportedVersions = 43;
constexpr uint16_t kCookie = 44;
constexpr uint16_t kPskModes = 45;
constexpr uint16_t kKeyShare = 51;
constexpr uint16_t kApplicationSettings = 17613;
constexpr uint16_t kTrustAnchors = 0xca34;
constexpr uint16_t kEch = 0xfe0d;
constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

enum class Fingerprint { Chrome };

// The Chrome release whose hello this is. Whatever else claims to be that
// browser (the REALITY real-site visit's User-Agent and client hints)
// takes its version from here.
constexpr int kChromeMajorVersion = 156;

// "chrome" (and "", which means it); any other name is refused.
Result<Fingerprint> fingerprintByName(std::string_view name);

// The TLS 1.3 cipher suites the client can run, in its order of preference.
constexpr uint16_t kAes128GcmSha256 = 0x1301;
constexpr uint16_t kAes256GcmSha384 = 0x1302;
constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;

struct KeyShareEntry {
  uint16_t group;
  Bytes publicKey;
};

struct HelloShape {
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  std::string serverName;  // empty: no server_name extension
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipherSuites;  // GREASE included
  std::vector<uint16_t> groups;        // GREASE included
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> versions;
  std::vector<KeyShareEntry> keyShares;  // a GREASE entry has a 1-byte key
  uint16_t greaseFirst = 0, greaseLast = 0;  // the GREASE extensions
  std::vector<uint16_t> extensionOrder;  // between the two GREASE extensions
  Bytes echGrease;                       // the encrypted_client_hello body
  Bytes cookie;                          // from a HelloRetryRequest
};

// A fresh Chrome-shaped shape with random values and order; the key shares
// are added by the caller (one real share after the GREASE one).
Result<HelloShape> chromeShape(std::string serverName, std::vector<std::string> alpn);

// The ClientHello handshake message (type, length, body).
Bytes encodeClientHello(const HelloShape& shape);

// Where the legacy session ID sits in an encoded ClientHello message.
constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

bool isGrease(uint16_t v);

}  // namespace orlinq::tls13
