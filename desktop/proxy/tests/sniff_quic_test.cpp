#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/quic_initials.h"
#include "fixtures/tls_client_hello.h"
#include "proxy/quic_initial.h"
#include "proxy/sniff.h"
#include "testutil/hex.h"

namespace orlinq::proxy {
namespace {

using State = Sniffed::State;
using Bytes = std::vector<uint8_t>;

using testutil::fromHex;

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) (s += digits[p[i] >> 4]) += digits[p[i] & 15];
  return s;
}

const Bytes kDcid = fromHex("8394c8f03e515708");

TEST(QuicInitialKeys, MatchTheWorkedExamples) {
  struct {
    uint32_t version;
    const char *key, *iv, *hp;
  } cases[] = {
      {kQuicV1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {kQuicV2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
  };
  for (const auto& c : cases) {
    auto k = quicClientInitialKeys(c.version, kDcid);
    ASSERT_TRUE(k) << c.version;
    EXPECT_EQ(toHex(k->key, 16), c.key);
    EXPECT_EQ(toHex(k->iv, 12), c.iv);
    EXPECT_EQ(toHex(k->hp, 16), c.hp);
  }
  EXPECT_FALSE(quicClientInitialKeys(0xff00001d, kDcid));
}

TEST(SniffQuic, WorkedExampleInitials) {
  for (const char* hex : {kQuicV1ClientInitialHex, kQuicV2ClientInitialHex}) {
    Sniffed s = sniffQuic(fromHex(hex));
    EXPECT_EQ(s.state, State::Found);
    EXPECT_EQ(s.name, "example.com");
  }
}

// Damaged and foreign datagrams: never a name, never a read past the end.
TEST(SniffQuic, HostileDatagrams) {
  const Bytes v1 = fromHex(kQuicV1ClientInitialHex);
  auto edited = [&](size_t at, uint8_t value) {
    Bytes b = v1;
    b[at] = value;
    return b;
  };
  auto cut = [&](size_t n) { return Bytes(v1.begin(), v1.begin() + n); };
  struct {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0xc0}},
      {"cut in the connection IDs", cut(10)},
      {"cut in the packet number", cut(20)},
      {"cut in the payload", cut(600)},
      {"cut before the tag's last byte", cut(1199)},
      {"a payload byte changed", edited(100, v1[100] ^ 1)},
      {"the tag changed", edited(1199, v1[1199] ^ 0x80)},
      {"another version", edited(4, 2)},
      {"version negotiation", edited(4, 0)},
      {"connection ID of 21 bytes", edited(5, 21)},
      {"connection ID past the end", edited(5, 255)},
      {"token length past the end", edited(15, 0x7f)},
      {"Length past the end", edited(16, 0x7f)},
      {"a short header", edited(0, 0x40)},
      {"a Handshake packet", edited(0, 0xe0)},
      {"zeros", Bytes(1200, 0)},
      {"ones", Bytes(1200, 0xff)},
  };
  for (const auto& c : cases) {
    Sniffed s = sniffQuic(c.datagram);
    EXPECT_EQ(s.state, State::No) << c.what;
    EXPECT_EQ(s.name, "") << c.what;
  }
}

// Client Initials of our own making, version 1, protected as the standard
// says (with OpenSSL directly, apart from the code under test).
void appendVarint(Bytes& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}

Bytes cryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f{0x06};
  appendVarint(f, offset);
  appendVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

Bytes seal(Bytes payload, uint8_t pn) {
  payload.resize(std::max<size_t>(payload.size(), 32), 0);  // PADDING, room for the sample
  auto k = *quicClientInitialKeys(kQuicV1, kDcid);
  Bytes packet;
  packet.reserve(64 + payload.size());
  for (uint8_t b : {0xc0, 0x00, 0x00, 0x00, 0x01}) packet.push_back(b);  // type, version 1
  packet.push_back(static_cast<uint8_t>(kDcid.size()));
  packet.insert(packet.end(), kDcid.begin(), kDcid.end());
  packet.push_back(0);  // source connection ID
  packet.push_back(0);  // token
  appendVarint(packet, 1 + payload.size() + 16);
  const size_t pnOffset = packet.size();
  packet.push_back(pn);
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  nonce[11] ^= pn;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int n = 0;
  Bytes sealed(payload.size() + 16);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.key, nonce);
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, packet.data(), static_cast<int>(packet.size()));
  EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx.get(), sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  uint8_t mask[16];
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k.hp, nullptr);
  EVP_EncryptUpdate(ctx.get(), mask, &n, packet.data() + pnOffset + 4, 16);
  packet[0] ^= mask[0] & 0x0f;
  packet[pnOffset] ^= mask[1];
  return packet;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The ClientHello message of the captured TLS record (www.example.org).
const std::span<const uint8_t> kHello = std::span(kClientHelloExampleOrg).subspan(5);

TEST(SniffQuic, HelloInPiecesAcrossPacketsAndDatagrams) {
  auto piece = [](size_t from, size_t to) { return cryptoFrame(from, kHello.subspan(from, to - from)); };
  const size_t n = kHello.size();
  const Bytes ping{0x01}, ack{0x02, 0x00, 0x00, 0x00, 0x00};
  struct {
    const char* what;
    std::vector<Bytes> datagrams;
    std::vector<State> states;  // after each datagram
  } cases[] = {
      {"out of order in one packet",
       {seal(join({piece(300, n), ping, piece(0, 100), ack, piece(100, 300)}), 0)},
       {State::Found}},
      {"overlapping pieces", {seal(join({piece(0, 200), piece(150, n)}), 0)}, {State::Found}},
      {"two coalesced packets, padded after them",
       {join({seal(piece(200, n), 1), seal(piece(0, 200), 0), Bytes(300, 0)})},
       {State::Found}},
      {"two datagrams",
       {seal(piece(0, 250), 0), seal(piece(250, n), 1)},
       {State::NeedMore, State::Found}},
      {"the end first, then something else, then the start",
       {seal(piece(250, n), 1), Bytes(50, 0x40), seal(piece(0, 250), 0)},
       {State::NeedMore, State::NeedMore, State::Found}},
      {"a frame a client Initial cannot carry (STREAM)",
       {seal(join({piece(0, n), Bytes{0x08, 0x00, 0x00}}), 0)},
       {State::No}},
      {"only a PING so far, then the hello", {seal(ping, 0), seal(piece(0, n), 1)},
       {State::NeedMore, State::Found}},
      {"CRYPTO data beyond the longest hello waited for",
       {seal(join({Bytes{0x06, 0x80, 0x01, 0x00, 0x00, 0x01, 0x00}}), 0)},
       {State::No}},
      {"a CRYPTO frame longer than the packet", {seal(Bytes{0x06, 0x00, 0x7f, 0xff, 0x01}, 0)},
       {State::No}},
  };
  for (const auto& c : cases) {
    QuicSniffer sniffer;
    ASSERT_EQ(c.datagrams.size(), c.states.size()) << c.what;
    // Every packet here has the same connection ID: its keys are derived
    // once, however many packets and datagrams carry it.
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      Sniffed s = sniffer.feed(c.datagrams[i]);
      EXPECT_EQ(s.state, c.states[i]) << c.what << ", datagram " << i;
      if (s.state == State::Found) {
        EXPECT_EQ(s.name, "www.example.org") << c.what;
      }
    }
    EXPECT_EQ(sniffer.keysDerived(), 1) << c.what;
  }
}

}  // namespace
}  // namespace orlinq::proxy
