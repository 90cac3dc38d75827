// REALITY's client pieces against vectors from Python's cryptography: the
// sealed session ID and the certificate that proves the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tls13/reality.h"
#include "tls13/tests/command_lines.h"
#include "tls13/tests/reality_server.h"
#include "testutil/hex.h"
#include "tls13/tests/test_server.h"

namespace orlinq::tls13 {
namespace {

// Writes two lowercase digits per byte, high nibble first, so 0x6b becomes "6b" and the result can
// be compared directly with the text the vector script prints.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

using testutil::fromHex;

// The lines the vector script prints for `args`.
std::vector<std::string> python(const std::string& args) {
  // REALITY_VECTORS has to be a string literal, since it is joined to its neighbours at compile
  // time.
  return testing::commandLines("python3 " REALITY_VECTORS " " + args);
}

// Builds a ClientHello whose random and X25519 share depend on the seed: seed 1 gives a random of
// 1, 8, 15 and so on. The share is filler, 32 copies of the seed, and not the public half of a
// case's private key, so callers hand the real key to authKey themselves.
Bytes sampleHello(uint8_t seed) {
  auto shape = chromeShape("www.example.com", {"h2", "http/1.1"});
  for (size_t i = 0; i < 32; ++i) shape->random[i] = static_cast<uint8_t>(seed + 7 * i);
  shape->keyShares.push_back({group::kX25519, Bytes(32, seed)});
  return encodeClientHello(*shape);
}

TEST(Reality, SealedSessionIdMatchesAnIndependentImplementation) {
  struct Case {
    std::string clientPriv, serverPriv;
    uint32_t time;
    std::string shortId;
    reality::Version version;
  } cases[] = {
      {std::string(64, '1'), std::string(64, '2'), 1797400000u, "6ba85179e30d4fc2", {26, 3, 27}},
      {"a8abababababababababababababababababababababababababababababab6b",
       "7077777777777777777777777777777777777777777777777777777777777777", 0xfffffffeu, "", {1, 8, 0}},
      {std::string(63, '0') + "9", "ff" + std::string(62, 'e'), 1, "01", {255, 0, 255}},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortId);
    Bytes hello = sampleHello(seed++);
    // The script must see the hello before sealSessionId changes it in place. It answers with
    // three lines: the server's public key, the auth key and the sealed hello. An empty short ID
    // is passed as '' so that it still counts as an argument and the version keeps its position.
    auto want = python("seal " + c.clientPriv + " " + c.serverPriv + " " + hex(hello) + " " +
                       std::to_string(c.time) + " " + (c.shortId.empty() ? "''" : c.shortId) + " " +
                       std::to_string(c.version.major) + "." + std::to_string(c.version.minor) +
                       "." + std::to_string(c.version.patch));
    ASSERT_EQ(want.size(), 3u);
    auto share = KeyShare::x25519FromPrivate(fromHex(c.clientPriv));
    ASSERT_TRUE(share.ok());
    // The hello starts at its handshake header, so the random follows 4 bytes of header and 2 of
    // legacy version: offsets 6 to 37.
    auto key = reality::authKey(*share, fromHex(want[0]), ByteView(hello).subspan(6, 32));
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(hex(*key), want[1]);
    // Short IDs are padded on the right with zeros: "01" becomes 01 and seven zero bytes, and the
    // empty one is all zeros. The copy has no bound of its own, so a case may give at most 8
    // bytes.
    std::array<uint8_t, 8> shortId{};
    Bytes sid = fromHex(c.shortId);
    std::copy(sid.begin(), sid.end(), shortId.begin());
    ASSERT_TRUE(reality::sealSessionId(hello, *key, c.time, shortId, c.version).ok());
    // Comparing the whole message, not just the session ID, also shows that sealing left the other
    // bytes alone.
    EXPECT_EQ(hex(hello), want[2]);
  }
}

TEST(Reality, OnlyTheHmacSignedEd25519CertificateProvesTheServer) {
  const Bytes key = fromHex("5f1e0c2d3b4a59687786950413223140f1e0d2c3b4a59687786950a1b2c3d4e5");
  // The first line is the HMAC-signed certificate, the second one with an ordinary Ed25519
  // signature.
  auto lines = python("cert " + hex(key));
  ASSERT_EQ(lines.size(), 2u);
  auto parse = [](const Bytes& der) {
    // d2i_X509 advances the pointer it is given, hence the local copy. It returns null for DER it
    // can't parse.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  };
  Bytes flipped = fromHex(lines[0]);
  // An Ed25519 certificate ends with its 64-byte signature, so the tenth byte from the end lies
  // inside it. The DER still parses and only the proof can fail.
  flipped[flipped.size() - 10] ^= 1;
  testing::Pki ecdsa = testing::Pki::make(testing::KeyKind::EcdsaP256, "x.test");
  Bytes otherKey = key;
  otherKey[0] ^= 0x80;
  struct Case {
    const char* name;
    X509Ptr cert;
    Bytes key;
    bool proves;
  } cases[] = {
      {"HMAC-signed", parse(fromHex(lines[0])), key, true},
      {"another key", parse(fromHex(lines[0])), otherKey, false},
      {"signature bit flipped", parse(flipped), key, false},
      {"ordinary Ed25519 signature", parse(fromHex(lines[1])), key, false},
      {"ECDSA certificate", X509Ptr(X509_dup(ecdsa.leaf.get())), key, false},
  };
  for (const auto& c : cases) {
    // A certificate that failed to parse must stop the test here, or it could pass for one that
    // merely proves nothing.
    ASSERT_NE(c.cert, nullptr) << c.name;
    EXPECT_EQ(reality::certificateProves(c.cert.get(), c.key), c.proves) << c.name;
  }
}

// The client against the test REALITY server on OpenSSL's TLS server: a
// client the server accepts completes the handshake on the HMAC-signed
// Ed25519 certificate; one it turns away meets the real site's certificate
// and fails before anything of its own is sent.
TEST(Reality, HandshakeWithTheServerOnlyWhenItAcceptsTheToken) {
  const std::array<uint8_t, 32> serverPrivate{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
  std::array<uint8_t, 32> serverPublic{};
  {
    auto k = KeyShare::x25519FromPrivate(serverPrivate);
    std::copy(k->publicKey().begin(), k->publicKey().end(), serverPublic.begin());
  }
  const std::array<uint8_t, 8> shortId{0x6b, 0xa8, 0x51, 0x79, 0, 0, 0, 0};
  const uint32_t now = 1797400000u;
  testing::Pki site = testing::Pki::make(testing::KeyKind::EcdsaP256, "www.example.com");
  std::array<uint8_t, 32> wrongKey = serverPublic;
  wrongKey[5] ^= 1;
  struct Case {
    const char* name;
    std::string suites;
    std::array<uint8_t, 32> publicKey;
    std::array<uint8_t, 8> shortId;
    // Seconds the client's clock runs ahead of the server's, negative when behind. The server
    // keeps its default limit of 60, so 59 and -59 pass and 61 does not.
    int64_t clockOffset;
    reality::Version version;
    bool accepted;
    bool acceptEd25519 = true;
  } cases[] = {
      {"accepted", "TLS_AES_128_GCM_SHA256", serverPublic, shortId, 0, reality::kClientVersion, true},
      {"accepted, AES-256", "TLS_AES_256_GCM_SHA384", serverPublic, shortId, 59, reality::kClientVersion, true},
      {"accepted, ChaCha20", "TLS_CHACHA20_POLY1305_SHA256", serverPublic, shortId, -59, reality::kClientVersion, true},
      {"wrong public key", "TLS_AES_128_GCM_SHA256", wrongKey, shortId, 0, reality::kClientVersion, false},
      {"wrong short ID", "TLS_AES_128_GCM_SHA256", serverPublic, {0x6b, 0xa8, 0x51, 0x7a}, 0, reality::kClientVersion, false},
      {"clock too far ahead", "TLS_AES_128_GCM_SHA256", serverPublic, shortId, 61, reality::kClientVersion, false},
      {"version too old", "TLS_AES_128_GCM_SHA256", serverPublic, shortId, 0, {26, 3, 26}, false},
      // Without the exception the unoffered Ed25519 signature is refused.
      {"Ed25519 not accepted", "TLS_AES_128_GCM_SHA256", serverPublic, shortId, 0,
       reality::kClientVersion, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RealityServerOptions so;
    so.privateKey = serverPrivate;
    so.shortIds = {shortId};
    so.now = now;
    so.cipherSuites = c.suites;
    // The options hold raw pointers, so site is declared outside the loop and outlives every
    // server.
    so.siteKey = site.leafKey.get();
    so.siteCert = site.leaf.get();
    testing::RealityServer server(so);

    ClientOptions o;
    o.serverName = "www.example.com";
    reality::Params p;
    p.serverPublicKey = c.publicKey;
    p.shortId = c.shortId;
    p.version = c.version;
    // Captures the case by reference, which holds because the client is gone before the iteration
    // ends. An offset of -59 gives 1797399941.
    p.now = [&] { return static_cast<uint32_t>(now + c.clockOffset); };
    reality::configure(o, p);
    // Set after configure, so that the case's value stands whatever configure leaves there.
    o.acceptEd25519 = c.acceptEd25519;
    auto client = Client::start(std::move(o));
    ASSERT_TRUE(client.ok());
    auto st = testing::pump(**client, server.tls());
    // The server judges the ClientHello alone, so it also counts the client as authenticated in
    // the last case, where the client then refuses the signature.
    EXPECT_EQ(server.authenticated(), c.accepted);
    // Checked before c.accepted, because this case is accepted by the server and would otherwise
    // fall through to the success checks.
    if (!c.acceptEd25519) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "tls: signature scheme not offered");
      EXPECT_EQ((*client)->alertSent(), Alert::IllegalParameter);
      continue;
    }
    if (!c.accepted) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "tls: reality: the server did not prove itself (the real site answered)");
      EXPECT_EQ((*client)->alertSent(), Alert::BadCertificate);
      // After the failure a write is refused and leaves no output, so the request never reaches
      // the real site.
      EXPECT_FALSE((*client)->write(view("vless request")).ok());
      EXPECT_TRUE((*client)->takeOutput().empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text() << " / server: " << server.tls().lastError();
    ASSERT_TRUE((*client)->connected());
    // X509_cmp returns 0 for equal certificates: the client saw the very one this server
    // presented.
    EXPECT_EQ(X509_cmp((*client)->peerCertificate(), server.presented()), 0);
    // One request and one response show that the application keys agree in both directions.
    ASSERT_TRUE((*client)->write(view("vless request")).ok());
    server.tls().feed((*client)->takeOutput());
    EXPECT_EQ(server.tls().read(), "vless request");
    server.tls().write("vless response");
    ASSERT_TRUE((*client)->feed(server.tls().take()).ok());
    Bytes got = (*client)->takeApplicationData();
    EXPECT_EQ(std::string(got.begin(), got.end()), "vless response");
  }
}

}  // namespace
}  // namespace orlinq::tls13
