// Chrome's hello as a current stable Chrome sends it (observed from
// Debian's chromium 156 on a loopback listener): the cipher suites, GREASE,
// the shuffled extension order between a GREASE extension at each end, the
// hybrid X25519MLKEM768 group and share first, the ML-DSA signature schemes
// first, the ECH GREASE and the trust anchor list.
#include "tls13/client_hello.h"

#include <algorithm>

#include "tls13/crypto.h"

namespace orlinq::tls13 {
namespace {

// Chrome's trust anchor identifiers as it sends them (extension 0xca34).
constexpr uint8_t kChromeTrustAnchors[] = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82,
    0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f,
    0x05, 0x82, 0xdf, 0x13, 0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c,
    0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a,
    0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01,
    0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b,
    0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
    0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09,
    0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c,
    0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f,
};

// Gives a value from 0 to n - 1, so n must not be zero.
uint32_t randomBelow(uint32_t n) {
  uint32_t v = 0;
  randomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v % n;  // n is tiny; the bias does not matter for shapes
}

// Gives one of the sixteen GREASE values, made of two equal bytes that end in the digit a. A draw
// of 3 gives the byte 0x3a and so 0x3a3a.
uint16_t randomGrease() {
  uint16_t b = static_cast<uint16_t>(randomBelow(16) << 4 | 0x0a);
  return static_cast<uint16_t>(b << 8 | b);
}

// Writes one extension: type, two-byte length, body. Each open is paired with a close that settles
// the length once the contents are written, so inner lists must be closed before the body. A type
// without a case goes out with an empty body.
void writeExtension(Writer& w, const HelloShape& s, uint16_t type) {
  w.u16(type);
  size_t body = w.open(2);
  switch (type) {
    case ext::kServerName: {
      size_t list = w.open(2);
      // Name type 0 is host_name.
      w.u8(0);
      w.block(2, view(s.serverName));
      w.close(list);
      break;
    }
    case ext::kStatusRequest:
      w.u8(1);  // OCSP, no responder IDs, no extensions
      w.u16(0);
      w.u16(0);
      break;
    case ext::kSupportedGroups: {
      size_t list = w.open(2);
      for (uint16_t g : s.groups) w.u16(g);
      w.close(list);
      break;
    }
    case ext::kEcPointFormats:
      w.u8(1);
      w.u8(0);  // uncompressed
      break;
    case ext::kSignatureAlgorithms: {
      size_t list = w.open(2);
      for (uint16_t a : s.signatureAlgorithms) w.u16(a);
      w.close(list);
      break;
    }
    case ext::kAlpn: {
      size_t list = w.open(2);
      for (const auto& p : s.alpn) w.block(1, view(p));
      w.close(list);
      break;
    }
    case ext::kApplicationSettings: {
      size_t list = w.open(2);
      // Only "h2" is listed here even when ALPN offers more. chromeShape adds this extension only
      // if "h2" is among the protocols, so the list is not empty.
      for (const auto& p : s.alpn)
        if (p == "h2") w.block(1, view(p));
      w.close(list);
      break;
    }
    case ext::kCompressCertificate:
      w.u8(2);
      w.u16(2);  // brotli
      break;
    case ext::kSupportedVersions: {
      // This list has a one-byte length, unlike the two-byte lists around it.
      size_t list = w.open(1);
      for (uint16_t v : s.versions) w.u16(v);
      w.close(list);
      break;
    }
    case ext::kPskModes:
      w.u8(1);
      w.u8(1);  // psk_dhe_ke
      break;
    case ext::kKeyShare: {
      size_t list = w.open(2);
      // The shares go out in the order of the vector; in the first hello that is GREASE, hybrid,
      // X25519.
      for (const auto& k : s.keyShares) {
        w.u16(k.group);
        w.block(2, k.publicKey);
      }
      w.close(list);
      break;
    }
    case ext::kCookie:
      w.block(2, s.cookie);
      break;
    case ext::kTrustAnchors:
      w.bytes(kChromeTrustAnchors);
      break;
    case ext::kEch:
      w.bytes(s.echGrease);
      break;
    case ext::kRenegotiationInfo:
      // A zero length: on a first handshake there is no earlier connection to refer to.
      w.u8(0);
      break;
    default:  // SCT, extended master secret, session ticket: empty
      break;
  }
  w.close(body);
}

}  // namespace

// The mask checks that both bytes end in a, and the second test that they are equal. 0x3a3a
// passes; 0x1a2a passes the mask but fails the second test.
bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Result<Fingerprint> fingerprintByName(std::string_view name) {
  if (name.empty() || name == "chrome") return Fingerprint::Chrome;
  return Error("fingerprint \"" + std::string(name) + "\" is not supported (only \"chrome\")");
}

// Makes every random choice of the hello once and stores it, so that encoding the shape again
// repeats them. It fails if the random source does.
Result<HelloShape> chromeShape(std::string serverName, std::vector<std::string> alpn) {
  HelloShape s;
  if (!randomBytes(s.random.data(), s.random.size()) ||
      !randomBytes(s.sessionId.data(), s.sessionId.size()))
    return Error("client hello: no random bytes");
  s.serverName = std::move(serverName);
  s.alpn = std::move(alpn);
  // One value serves both the group list and the first key share, because a share may be sent only
  // for a group that is also listed.
  const uint16_t greaseGroup = randomGrease();
  // Of these, onServerHello accepts only 0x1301 to 0x1303; the older suites are there for the
  // shape alone.
  s.cipherSuites = {randomGrease(), 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {greaseGroup, group::kX25519MLKEM768, group::kX25519, group::kSecp256r1,
              group::kSecp384r1};
  s.signatureAlgorithms = {randomGrease(), 0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                           0x0401,         0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.versions = {randomGrease(), 0x0304, 0x0303};
  // The GREASE share must stay first, because Client erases the first entry when it repeats the
  // hello after a cookie-only retry.
  s.keyShares = {{greaseGroup, Bytes{0}}};
  s.greaseFirst = randomGrease();
  // The two GREASE extensions must differ, since a hello may not carry the same extension type
  // twice.
  do {
    s.greaseLast = randomGrease();
  } while (s.greaseLast == s.greaseFirst);

  s.extensionOrder = {ext::kServerName,         ext::kStatusRequest,   ext::kSupportedGroups,
                      ext::kEcPointFormats,     ext::kSignatureAlgorithms, ext::kSct,
                      ext::kExtendedMasterSecret, ext::kCompressCertificate, ext::kSessionTicket,
                      ext::kSupportedVersions,  ext::kPskModes,        ext::kKeyShare,
                      ext::kTrustAnchors,       ext::kEch,             ext::kRenegotiationInfo};
  if (!s.alpn.empty()) {
    s.extensionOrder.push_back(ext::kAlpn);
    if (std::find(s.alpn.begin(), s.alpn.end(), "h2") != s.alpn.end())
      s.extensionOrder.push_back(ext::kApplicationSettings);
  }
  // An empty name would make a malformed server_name, so the extension is left out. The search
  // finds it because the list above includes it.
  if (s.serverName.empty())
    s.extensionOrder.erase(std::find(s.extensionOrder.begin(), s.extensionOrder.end(), ext::kServerName));
  // A Fisher-Yates shuffle: position i - 1 swaps with a random one at or below it. With 17
  // extensions the first turn picks an index from 0 to 16.
  for (size_t i = s.extensionOrder.size(); i > 1; --i)
    std::swap(s.extensionOrder[i - 1], s.extensionOrder[randomBelow(static_cast<uint32_t>(i))]);

  // ECH GREASE: an outer hello with HKDF-SHA256 and AES-128-GCM, a random
  // config id, a random 32-byte key and a random payload of 144, 176, 208 or
  // 240 bytes.
  Writer e;
  // Sized for the largest payload. Byte 0 is the config id, bytes 1 to 32 are the key and the
  // payload starts at 33; a draw of 2 gives 144 + 64 = 208 bytes.
  uint8_t rnd[1 + 32 + 240];
  if (!randomBytes(rnd, sizeof rnd)) return Error("client hello: no random bytes");
  e.u8(0);
  e.u16(0x0001);
  e.u16(0x0001);
  e.u8(rnd[0]);
  e.block(2, ByteView(rnd + 1, 32));
  e.block(2, ByteView(rnd + 33, 144 + 32 * randomBelow(4)));
  s.echGrease = e.take();
  return s;
}

// Depends on nothing but the shape, so the same shape gives the same bytes. A retry changes only
// the fields it has to and encodes again.
Bytes encodeClientHello(const HelloShape& s) {
  Writer w;
  w.u8(1);
  size_t msg = w.open(3);
  w.u16(0x0303);
  w.bytes(s.random);
  // The session ID starts at byte 39, after the header, version, random and this length byte.
  // kSessionIdOffset counts on that, so nothing may be inserted before it.
  w.block(1, s.sessionId);
  size_t suites = w.open(2);
  for (uint16_t c : s.cipherSuites) w.u16(c);
  w.close(suites);
  // One compression method, the null one, which is all TLS 1.3 allows.
  w.u8(1);
  w.u8(0);
  size_t exts = w.open(2);
  w.u16(s.greaseFirst);
  w.u16(0);
  for (uint16_t type : s.extensionOrder) {
    writeExtension(w, s, type);
    // The cookie follows key_share and is not part of extensionOrder, so the other extensions keep
    // their order in the second hello.
    if (type == ext::kKeyShare && !s.cookie.empty()) writeExtension(w, s, ext::kCookie);
  }
  w.u16(s.greaseLast);
  // The closing GREASE extension has a body of one zero byte, while the opening one is empty.
  w.u16(1);
  w.u8(0);
  w.close(exts);
  w.close(msg);
  return w.take();
}

}  // namespace orlinq::tls13
