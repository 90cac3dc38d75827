// The client's record layer and handshake parsers under libFuzzer. The
// first byte picks the mode:
//  - even: the rest is what the server sends, as is (records, ServerHello,
//    retry requests, alerts);
//  - 1 modulo 4: the harness answers as a server with a fixed X25519 key
//    share, so the rest, cut into pieces by 2-byte lengths, arrives as
//    handshake records sealed under the server's handshake key
//    (EncryptedExtensions, Certificate, CertificateVerify, Finished and
//    whatever else);
//  - 3 modulo 4: the harness answers with the hybrid group X25519MLKEM768
//    and the rest as the server's share (any length, any content).
// Any input must end in success or a clean error, never a crash or a leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tls13/client.h"

using namespace orlinq;
using namespace orlinq::tls13;

namespace {

// The client's X25519 key share in its first hello.
ByteView clientShare(const Bytes& hello) {
  for (size_t i = 0; i + 4 + 32 <= hello.size(); ++i)
    if (hello[i] == 0x00 && hello[i + 1] == 0x1d && hello[i + 2] == 0x00 && hello[i + 3] == 0x20)
      return ByteView(hello).subspan(i + 4, 32);
  return {};
}

// A ServerHello answering `hello` with AES-128-GCM, TLS 1.3 and one key
// share of `group`.
Bytes serverHello(const Bytes& hello, uint16_t group, ByteView share) {
  Writer sh;
  sh.u8(2);
  size_t m = sh.open(3);
  sh.u16(0x0303);
  sh.bytes(Bytes(32, 0x42));
  sh.block(1, ByteView(hello).subspan(kSessionIdOffset, 32));
  sh.u16(kAes128GcmSha256);
  sh.u8(0);
  size_t exts = sh.open(2);
  sh.u16(43);
  sh.u16(2);
  sh.u16(0x0304);
  sh.u16(51);
  size_t ks = sh.open(2);
  sh.u16(group);
  sh.block(2, share);
  sh.close(ks);
  sh.close(exts);
  sh.close(m);
  return sh.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ClientOptions o;
  o.serverName = "fuzz.test";
  o.acceptEd25519 = true;
  o.checkCertificate = [](const CertificateChain&) -> Status { return {}; };
  auto client = Client::start(std::move(o));
  if (!client) return 0;
  Client& c = **client;
  ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)c.feed(in);
    (void)c.write(view("data"));
    return 0;
  }

  const Bytes& hello = c.firstHello();
  if (data[0] % 4 == 3) {
    // The server's hybrid share is the input, whatever its length.
    const Bytes sh = serverHello(hello, group::kX25519MLKEM768, in.first(std::min<size_t>(in.size(), 16000)));
    Bytes record{22, 3, 3, static_cast<uint8_t>(sh.size() >> 8), static_cast<uint8_t>(sh.size())};
    record.insert(record.end(), sh.begin(), sh.end());
    (void)c.feed(record);
    (void)c.write(view("data"));
    return 0;
  }
  const uint8_t serverPrivate[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto server = KeyShare::x25519FromPrivate(serverPrivate);
  ByteView share = clientShare(hello);
  if (!server || share.empty()) abort();
  const Bytes sh = serverHello(hello, group::kX25519, server->publicKey());

  Transcript t(HashAlg::Sha256);
  t.add(hello);
  t.add(sh);
  auto shared = server->derive(share);
  if (!shared) abort();
  KeySchedule keys(HashAlg::Sha256);
  keys.handshake(*shared, t.hash());
  auto serverKey = TrafficKey::derive(HashAlg::Sha256, AeadAlg::Aes128Gcm, keys.serverSecret());
  RecordLayer serverRecords;
  serverRecords.setWriteKey(std::move(*serverKey));

  // The ServerHello goes out in the clear: write it by hand.
  Bytes first{22, 3, 3, static_cast<uint8_t>(sh.size() >> 8), static_cast<uint8_t>(sh.size())};
  first.insert(first.end(), sh.begin(), sh.end());
  if (!c.feed(first)) abort();  // a well-formed ServerHello must pass

  Reader r(in);
  while (r.left() > 0) {
    auto piece = r.block(2);
    if (!piece) piece = r.rest();
    Bytes sealed;
    (void)serverRecords.write(ContentType::Handshake, *piece, sealed);
    if (!c.feed(sealed)) break;
  }
  (void)c.write(view("data"));
  return 0;
}
