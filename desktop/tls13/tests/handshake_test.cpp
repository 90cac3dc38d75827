// The client against OpenSSL's own TLS 1.3 server: each cipher suite, each
// key type, a HelloRetryRequest, refused certificates and tampered records.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls13/client.h"
#include "tls13/tests/test_server.h"

namespace orlinq::tls13 {
namespace {

using testing::KeyKind;
using testing::Pki;
using testing::Server;
using testing::ServerOptions;

// Each test makes keys and certificates with Pki, hands a leaf and its key to an in-process Server
// through ServerOptions, and starts a Client that checks certificates against the store of a Pki.
// testing::pump then carries bytes between the two until the handshake ends or fails, and the test
// compares what both ends report. Callbacks and version limits for the server are set before pump
// runs, because they act during the handshake. Tests that expect a working connection go on to
// pass application data through it.
constexpr char kHost[] = "server.test";

// `host` reaches only the certificate check, while the hello names kHost regardless. A test can
// thus provoke a name mismatch in the client without changing what the server sees.
std::unique_ptr<Client> startClient(const Pki& pki, std::string host = kHost) {
  ClientOptions o;
  o.serverName = kHost;
  o.checkCertificate = storeCheck(pki.store.get(), std::move(host));
  auto c = Client::start(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// Data both ways after the handshake, across a key update the server asks
// the client to answer.
void exchange(Client& client, Server& server) {
  // A failed ASSERT in this helper returns from the helper alone, so the calling test continues
  // after it.
  ASSERT_TRUE(client.write(view("ping from the client")).ok());
  server.feed(client.takeOutput());
  EXPECT_EQ(server.read(), "ping from the client");
  // SSL_key_update only schedules the message. OpenSSL sends it with the next write, so the client
  // meets the KeyUpdate before the large text and must read that text under the new key.
  ASSERT_EQ(SSL_key_update(server.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  // At 16384 bytes a record, 40000 bytes need at least three: 16384 + 16384 + 7232.
  const std::string big(40000, 'x');  // more than one record
  server.write(big);
  ASSERT_TRUE(client.feed(server.take()).ok());
  Bytes got = client.takeApplicationData();
  EXPECT_EQ(std::string(got.begin(), got.end()), big);
  // The client's answer to the requested update has to come before this text in its output. The
  // server's read fails if the two ends disagree on the key from here on.
  ASSERT_TRUE(client.write(view("after the update")).ok());
  server.feed(client.takeOutput());
  EXPECT_EQ(server.read(), "after the update");
  ASSERT_TRUE(client.close().ok());
  server.feed(client.takeOutput());
  // Called for its side effect: reading makes OpenSSL process the close_notify, which sets the
  // flag tested next. That flag is masked out because SSL_get_shutdown also reports the server's
  // own side.
  server.read();
  EXPECT_EQ(SSL_get_shutdown(server.ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
}

TEST(Handshake, EverySuiteKeyTypeAndRetry) {
  struct Case {
    const char* suites;
    uint16_t suite;
    KeyKind key;
    const char* groups;
    uint16_t group;
    bool retry;
  } cases[] = {
      // A current server picks the hybrid when it is offered first.
      {"TLS_AES_128_GCM_SHA256", 0x1301, KeyKind::EcdsaP256, "X25519MLKEM768:X25519:P-256", 0x11ec, false},
      {"TLS_AES_256_GCM_SHA384", 0x1302, KeyKind::MlDsa65, "X25519MLKEM768", 0x11ec, false},
      {"TLS_AES_128_GCM_SHA256", 0x1301, KeyKind::EcdsaP256, "X25519:P-256", 0x001d, false},
      {"TLS_AES_256_GCM_SHA384", 0x1302, KeyKind::EcdsaP384, "X25519", 0x001d, false},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, KeyKind::Rsa, "X25519", 0x001d, false},
      // The server wants a group the first hello has no share for.
      {"TLS_AES_128_GCM_SHA256", 0x1301, KeyKind::Rsa, "P-256", 0x0017, true},
      {"TLS_AES_256_GCM_SHA384", 0x1302, KeyKind::EcdsaP256, "P-384", 0x0018, true},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, KeyKind::EcdsaP256, "P-256", 0x0017, true},
  };
  // `groups` limits the server, and `group` is what both ends must settle on. The hello lists
  // P-256 and P-384 but brings shares only for X25519MLKEM768 and X25519. With "P-256" the server
  // therefore has to ask again, giving group 0x0017 and retry true; with "X25519:P-256" the first
  // share is enough, giving 0x001d and false.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suites) + " " + c.groups);
    Pki pki = Pki::make(c.key, kHost);
    ServerOptions so;
    so.cipherSuites = c.suites;
    so.groups = c.groups;
    so.key = pki.leafKey.get();
    so.cert = pki.leaf.get();
    Server server(so);
    auto client = startClient(pki);
    auto st = testing::pump(*client, server);
    ASSERT_TRUE(st.ok()) << st.error().text() << " / server: " << server.lastError();
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(server.done());
    EXPECT_EQ(client->cipherSuite(), c.suite);
    EXPECT_EQ(client->group(), c.group);
    EXPECT_EQ(client->helloRetried(), c.retry);
    // A resumed session would skip the certificate, and with it the key type this row is meant to
    // exercise.
    EXPECT_EQ(SSL_session_reused(server.ssl()), 0);
    exchange(*client, server);
  }
}

TEST(Handshake, AlpnAndAnEmptyClientCertificate) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  ServerOptions so;
  so.key = pki.leafKey.get();
  so.cert = pki.leaf.get();
  so.requestClientCertificate = true;
  Server server(so);
  // OpenSSL looks this callback up in the context during the handshake, so it can still be set
  // after the Server exists, as long as pump has not run.
  SSL_CTX_set_alpn_select_cb(
      SSL_get_SSL_CTX(server.ssl()),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) {
        // ALPN names carry a length prefix: one byte of 8, then eight characters, 9 bytes in all.
        // The array also holds a terminating zero, so its sizeof would be one too many. It is
        // static because the selected pointer leads into it and must outlive the callback.
        static const unsigned char kH11[] = "\x08http/1.1";
        unsigned char* sel = nullptr;
        // The server's list comes first and so sets the preference. The client offers h2 and
        // http/1.1, and only the latter is in both. The return value must be checked, because
        // `sel` is set even when nothing matches.
        if (SSL_select_next_proto(&sel, outlen, kH11, 9, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  auto client = startClient(pki);
  auto st = testing::pump(*client, server);
  ASSERT_TRUE(st.ok()) << st.error().text() << " / server: " << server.lastError();
  EXPECT_EQ(client->alpn(), "http/1.1");
  // The server asked for a certificate and the handshake completed, yet it holds none: the client
  // answered with an empty list.
  EXPECT_EQ(SSL_get_peer_certificate(server.ssl()), nullptr);
  exchange(*client, server);
}

TEST(Handshake, RefusedCertificatesSendTheFittingAlert) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  // Same host name but a CA of its own, which the client's store does not hold, so only the issuer
  // can be the reason for refusal.
  Pki other = Pki::make(KeyKind::EcdsaP256, kHost);
  // Key, name and CA are those of the good leaf; only the validity differs, with both ends in the
  // past.
  X509Ptr expired = testing::makeCertificate(pki.leafKey.get(), kHost, kHost, pki.caKey.get(),
                                             pki.ca.get(), false, -30, -2);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    X509* cert;
    std::string host;
    Alert alert;
    std::string error;
  } cases[] = {
      {"another host", pki.leafKey.get(), pki.leaf.get(), "other.test", Alert::BadCertificate,
       "tls: certificate refused: hostname mismatch"},
      {"untrusted CA", other.leafKey.get(), other.leaf.get(), kHost, Alert::UnknownCa,
       "tls: certificate refused: unable to get local issuer certificate"},
      {"expired", pki.leafKey.get(), expired.get(), kHost, Alert::CertificateExpired,
       "tls: certificate refused: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions so;
    so.key = c.key;
    so.cert = c.cert;
    Server server(so);
    auto client = startClient(pki, c.host);
    // pump returns the client's error, but the alert must still reach the server, since the last
    // check looks for it there.
    auto st = testing::pump(*client, server);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(client->alertSent(), c.alert);
    EXPECT_FALSE(client->connected());
    // A client that has failed must refuse new data.
    EXPECT_FALSE(client->write(view("x")).ok());
    // The server read the alert, encrypted under the handshake key.
    EXPECT_NE(server.lastError().find("alert"), std::string::npos) << server.lastError();
  }
}

// The ordinary rule (also the REALITY real site's): what a browser would
// refuse is refused here too.
TEST(Handshake, StoreCheckRefusesWhatABrowserWould) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  // Builds a leaf that differs from the ordinary one only by its key usage. The signature covers
  // the extensions, so the leaf is signed again after the addition; otherwise the check would fail
  // on the signature and never reach the usage. X509_add_ext stores a copy, which is why `e` is
  // freed here.
  auto withKeyUsage = [&](const std::string& usage) {
    X509Ptr leaf = testing::makeCertificate(pki.leafKey.get(), kHost, kHost, pki.caKey.get(), pki.ca.get(), false);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, pki.ca.get(), leaf.get(), nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, usage.c_str());
    X509_add_ext(leaf.get(), e, -1);
    X509_EXTENSION_free(e);
    X509_sign(leaf.get(), pki.caKey.get(), EVP_sha256());
    return leaf;
  };
  auto forName = [&](const std::string& name) {
    return testing::makeCertificate(pki.leafKey.get(), name, name, pki.caKey.get(), pki.ca.get(), false);
  };
  const struct {
    const char* name;
    X509Ptr leaf;
    std::string host;
    std::string error;  // empty: accepted
  } cases[] = {
      {"digitalSignature", withKeyUsage("critical,digitalSignature"), kHost, ""},
      {"no key usage", forName(kHost), kHost, ""},
      {"keyEncipherment alone", withKeyUsage("critical,keyEncipherment"), kHost,
       "tls: certificate refused: its key usage does not allow signing"},
      {"whole-label wildcard", forName("*.server.test"), "www.server.test", ""},
      {"partial wildcard", forName("w*.server.test"), "www.server.test",
       "tls: certificate refused: hostname mismatch"},
  };
  for (const auto& c : cases) {
    CertificateChain chain;
    // The chain owns its certificates, while the table keeps its own, so the check gets a
    // duplicate.
    chain.push_back(X509Ptr(X509_dup(c.leaf.get())));
    Status st = storeCheck(pki.store.get(), c.host)(chain);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error) << c.name;
    if (!st.ok()) {
      // A refusal carries its TLS alert number as the error code.
      EXPECT_EQ(st.error().code(), static_cast<int>(Alert::BadCertificate)) << c.name;
    }
  }
}

// A stand-in OCSP response for the server to staple.
int stapleResponse(SSL* ssl, void*) {
  // OpenSSL takes ownership of the response and frees it with OPENSSL_free, so it must come from
  // OPENSSL_malloc and not be static.
  auto* response = static_cast<unsigned char*>(OPENSSL_malloc(3));
  response[0] = 0x30, response[1] = 0x01, response[2] = 0x00;
  SSL_set_tlsext_status_ocsp_resp(ssl, response, 3);
  return SSL_TLSEXT_ERR_OK;
}

// A certificate entry carries only an OCSP response or SCTs, and only when
// the hello asked for them.
TEST(Handshake, CertificateEntryExtensionsMustHaveBeenOffered) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "stapled OCSP response" : "application_settings in the entry");
    ServerOptions so;
    so.key = pki.leafKey.get();
    so.cert = pki.leaf.get();
    so.configure = [offered](SSL_CTX* ctx) {
      if (offered) {
        SSL_CTX_set_tlsext_status_cb(ctx, &stapleResponse);
        return;
      }
      // The hello offers application_settings (with "h2"); it has no place
      // in a certificate entry.
      SSL_CTX_add_custom_ext(
          ctx, ext::kApplicationSettings, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_CERTIFICATE,
          [](SSL*, unsigned, unsigned context, const unsigned char** out, size_t* outlen, X509*, size_t,
             int*, void*) -> int {
            static const unsigned char body[] = {0};
            // Returning 0 leaves the extension out of a message, and 1 adds it with the given
            // body. It thus appears in the certificate entry alone.
            if (context != SSL_EXT_TLS1_3_CERTIFICATE) return 0;
            *out = body;
            *outlen = 1;
            return 1;
          },
          nullptr, nullptr,
          [](SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) { return 1; },
          nullptr);
    };
    Server server(so);
    auto client = startClient(pki);
    auto st = testing::pump(*client, server);
    if (offered) {
      ASSERT_TRUE(st.ok()) << st.error().text() << " / server: " << server.lastError();
      EXPECT_TRUE(client->connected());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "tls: unexpected extension in a certificate entry");
      EXPECT_EQ(client->alertSent(), Alert::UnsupportedExtension);
    }
  }
}

// Before a write key has sealed its limit of records, the client moves to
// the next one; the server reads on across each KeyUpdate.
TEST(Handshake, ClientUpdatesItsKeyBeforeTheRecordLimit) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  ServerOptions so;
  so.key = pki.leafKey.get();
  so.cert = pki.leaf.get();
  Server server(so);
  ClientOptions o;
  o.serverName = kHost;
  o.checkCertificate = storeCheck(pki.store.get(), kHost);
  // The KeyUpdate is itself sealed under the old key and counts towards the limit, so 4 leaves
  // room for three data records.
  o.recordsPerKey = 4;
  auto client = std::move(*Client::start(std::move(o)));
  ASSERT_TRUE(testing::pump(*client, server).ok());
  const std::string big(10 * 16384, 'z');  // ten full records
  ASSERT_TRUE(client->write(view(big)).ok());
  ASSERT_TRUE(client->write(view("end")).ok());
  const Bytes out = client->takeOutput();
  // Three data records per key, then its KeyUpdate (22 bytes sealed).
  std::vector<size_t> lengths;
  // The step runs after the body, so lengths.back() is the record just read.
  for (size_t at = 0; at + 5 <= out.size(); at += 5 + lengths.back())
    lengths.push_back(size_t(out[at + 3]) << 8 | out[at + 4]);
  // Each sealed record adds one content type byte and a 16-byte tag: 16384 becomes 16401, and the
  // 5-byte KeyUpdate message becomes 22. Eleven data records, ten full and "end", need three
  // updates.
  const size_t full = 16384 + 1 + 16, update = 5 + 1 + 16;
  EXPECT_EQ(lengths, (std::vector<size_t>{full, full, full, update, full, full, full, update, full, full, full,
                                          update, full, 3 + 1 + 16}));
  server.feed(out);
  EXPECT_EQ(server.read(), big + "end");
}

TEST(Handshake, TamperedRecordsAreRefusedWithBadRecordMac) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  for (bool duringHandshake : {true, false}) {
    SCOPED_TRACE(duringHandshake ? "handshake" : "application data");
    ServerOptions so;
    so.key = pki.leafKey.get();
    so.cert = pki.leaf.get();
    Server server(so);
    auto client = startClient(pki);
    bool flipped = false;
    auto st = testing::pump(*client, server, [&](Bytes b) {
      // Damages one delivery only, and passes over short ones.
      if (duringHandshake && !flipped && b.size() > 200) {
        b[b.size() - 1] ^= 0x01;  // the last record's tag
        flipped = true;
      }
      return b;
    });
    if (!duringHandshake) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      server.write("hello");
      Bytes b = server.take();
      // The tag is the last 16 bytes, so this too changes one bit of it, now under the application
      // key.
      b[b.size() - 3] ^= 0x80;
      st = client->feed(b);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "tls: bad record mac");
    EXPECT_EQ(client->alertSent(), Alert::BadRecordMac);
    // Nothing from the failed record may reach the application.
    EXPECT_TRUE(client->takeApplicationData().empty());
  }
}

TEST(Handshake, ServerThatWillNotSpeakTls13IsRefused) {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  ServerOptions so;
  so.key = pki.leafKey.get();
  so.cert = pki.leaf.get();
  Server server(so);
  // The hello also lists TLS 1.2 in supported_versions and offers suites for it, so this server
  // answers with a TLS 1.2 ServerHello. The refusal has to come from the client.
  SSL_set_min_proto_version(server.ssl(), TLS1_2_VERSION);
  SSL_set_max_proto_version(server.ssl(), TLS1_2_VERSION);
  auto client = startClient(pki);
  auto st = testing::pump(*client, server);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "tls: server does not speak TLS 1.3");
  EXPECT_EQ(client->alertSent(), Alert::ProtocolVersion);
}

}  // namespace
}  // namespace orlinq::tls13
