// What a server can repeat at no cost to itself: KeyUpdate requests while it
// reads nothing, change_cipher_spec during the handshake, empty records and
// tickets. Each is bounded: one answer however many requests, a failure
// with an alert past a small number, a refused empty ticket.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <functional>

#include "testutil/hex.h"
#include "tls13/client.h"
#include "tls13/tests/test_server.h"

namespace orlinq::tls13 {
namespace {

using testing::KeyKind;
using testing::Pki;
using testing::Server;
using testing::ServerOptions;

constexpr char kHost[] = "server.test";

// The server's first application traffic secret, from its key log.
std::string serverSecretHex;

// A client connected to OpenSSL's server, which sends no tickets, and a
// record layer sealing under the server's first application key: records
// the server never sent, as a hostile server would send them.
struct Connected {
  Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  RecordLayer forged;

  Connected() {
    ServerOptions so;
    so.key = pki.leafKey.get();
    so.cert = pki.leaf.get();
    server = std::make_unique<Server>(so);
    SSL_set_num_tickets(server->ssl(), 0);
    SSL_CTX_set_keylog_callback(SSL_get_SSL_CTX(server->ssl()), [](const SSL*, const char* line) {
      const std::string l(line), label = "SERVER_TRAFFIC_SECRET_0 ";
      if (l.rfind(label, 0) == 0) serverSecretHex = l.substr(l.rfind(' ') + 1);
    });
    ClientOptions o;
    o.serverName = kHost;
    o.checkCertificate = storeCheck(pki.store.get(), kHost);
    auto c = Client::start(std::move(o));
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
    auto st = testing::pump(*client, *server);
    EXPECT_TRUE(st.ok()) << st.error().text();
    const Bytes secret = testutil::fromHex(serverSecretHex);
    auto key = TrafficKey::derive(HashAlg::Sha256, AeadAlg::Aes128Gcm, Secret(ByteView(secret)));
    EXPECT_TRUE(key.ok());
    forged.setWriteKey(std::move(*key));
  }
  Bytes seal(ContentType type, const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(forged.write(type, payload, out).ok());
    return out;
  }
};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t recordCount(const Bytes& b) {
  size_t n = 0;
  for (size_t at = 0; at + 5 <= b.size(); at += 5 + (size_t(b[at + 3]) << 8 | b[at + 4])) ++n;
  return n;
}

TEST(RepeatedRecords, KeyUpdateRequestsShareOneUnsentAnswer) {
  Connected c;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(SSL_key_update(c.server->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(c.server->ssl()), 1);
  }
  ASSERT_TRUE(c.client->feed(c.server->take()).ok());
  Bytes answer = c.client->takeOutput();
  EXPECT_EQ(recordCount(answer), 1u);
  c.server->feed(answer);
  EXPECT_EQ(c.server->read(), "");
  // Once it is sent, the next request is answered again, and data goes
  // both ways under the new keys.
  c.client->outputSent();
  ASSERT_EQ(SSL_key_update(c.server->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  c.server->write("after");
  ASSERT_TRUE(c.client->feed(c.server->take()).ok());
  EXPECT_EQ(c.client->takeApplicationData(), (Bytes{'a', 'f', 't', 'e', 'r'}));
  ASSERT_TRUE(c.client->write(ByteView(reinterpret_cast<const uint8_t*>("back"), 4)).ok());
  answer = c.client->takeOutput();
  EXPECT_EQ(recordCount(answer), 2u);
  c.server->feed(answer);
  EXPECT_EQ(c.server->read(), "back");
}

TEST(RepeatedRecords, FloodsFailWithAnAlertPastTheirLimit) {
  const Bytes ticket = {4, 0, 0, 14, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 1, 7, 0, 0};
  const struct {
    const char* name;
    int allowed;  // this many pass; one more fails
    std::function<Bytes(Connected&)> one;
    const char* error;
  } cases[] = {
      {"empty records", 32, [](Connected& c) { return c.seal(ContentType::ApplicationData, {}); },
       "tls: too many empty records"},
      {"KeyUpdates", 32,
       [](Connected& c) {
         SSL_key_update(c.server->ssl(), SSL_KEY_UPDATE_NOT_REQUESTED);
         SSL_do_handshake(c.server->ssl());
         return c.server->take();
       },
       "tls: too many KeyUpdates"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c;
    for (int i = 0; i < k.allowed; ++i) ASSERT_TRUE(c.client->feed(k.one(c)).ok()) << i;
    auto st = c.client->feed(k.one(c));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), k.error);
    EXPECT_EQ(c.client->alertSent(), Alert::UnexpectedMessage);
  }
  // Application data between them starts the count again; tickets pass.
  Connected c;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.client->feed(c.seal(ContentType::ApplicationData, {})).ok());
    ASSERT_TRUE(c.client->feed(c.seal(ContentType::ApplicationData, {'x'})).ok());
    ASSERT_TRUE(c.client->feed(c.seal(ContentType::Handshake, ticket)).ok());
  }
  EXPECT_EQ(c.client->takeApplicationData(), (Bytes{'x', 'x', 'x'}));
}

TEST(RepeatedRecords, MalformedTicketsAreDecodeErrors) {
  const struct {
    const char* name;
    Bytes message;
  } cases[] = {
      {"zero length", {4, 0, 0, 0}},
      {"empty ticket", {4, 0, 0, 13, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 0, 0, 0}},
      {"cut short", {4, 0, 0, 9, 0, 0, 0, 60, 1, 2, 3, 4, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connected c;
    auto st = c.client->feed(c.seal(ContentType::Handshake, k.message));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "tls: malformed NewSessionTicket");
    EXPECT_EQ(c.client->alertSent(), Alert::DecodeError);
  }
}

TEST(RepeatedRecords, ManyMessagesInOneRecordAreAllTaken) {
  // 900 tickets in one record, and the record after it still reads.
  const Bytes ticket = {4, 0, 0, 14, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 1, 7, 0, 0};
  Bytes tickets;
  for (int i = 0; i < 900; ++i) tickets.insert(tickets.end(), ticket.begin(), ticket.end());
  Connected c;
  const Bytes first = c.seal(ContentType::Handshake, tickets);
  ASSERT_TRUE(c.client->feed(cat(first, c.seal(ContentType::ApplicationData, {'o', 'k'}))).ok());
  EXPECT_EQ(c.client->takeApplicationData(), (Bytes{'o', 'k'}));
}

TEST(RepeatedRecords, ChangeCipherSpecsDuringTheHandshakeAreCapped) {
  const Bytes ccs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  for (int extra : {1, 2}) {
    SCOPED_TRACE(extra);
    Pki pki = Pki::make(KeyKind::EcdsaP256, kHost);
    ServerOptions so;
    so.key = pki.leafKey.get();
    so.cert = pki.leaf.get();
    Server server(so);
    ClientOptions o;
    o.serverName = kHost;
    o.checkCertificate = storeCheck(pki.store.get(), kHost);
    auto client = std::move(*Client::start(std::move(o)));
    bool added = false;
    auto st = testing::pump(*client, server, [&](Bytes b) {
      auto at = std::search(b.begin(), b.end(), ccs.begin(), ccs.end());
      if (!added && at != b.end()) {
        for (int i = 0; i < extra; ++i) at = b.insert(at, ccs.begin(), ccs.end());
        added = true;
      }
      return b;
    });
    ASSERT_TRUE(added);
    if (extra == 1) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "tls: too many change_cipher_spec records");
      EXPECT_EQ(client->alertSent(), Alert::UnexpectedMessage);
    }
  }
}

}  // namespace
}  // namespace orlinq::tls13
