// The record layer on crafted records: lengths, types, padding, keys.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include "tls13/alert.h"
#include "tls13/record.h"

namespace orlinq::tls13 {
namespace {

Bytes plainRecord(uint8_t type, size_t length, uint8_t fill = 1) {
  Bytes r(5 + length, fill);
  r[0] = type;
  r[1] = r[2] = 3;
  r[3] = static_cast<uint8_t>(length >> 8);
  r[4] = static_cast<uint8_t>(length);
  return r;
}

Secret secret(size_t size = 32, uint8_t first = 0) {
  Secret s(size);
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(first + i);
  return s;
}

TrafficKey key() { return *TrafficKey::derive(HashAlg::Sha256, AeadAlg::Aes128Gcm, secret()); }

// Every allocation libcrypto makes in this program is counted, so that a
// test can tell what one step allocates. Installed before main, ahead of
// libcrypto's first allocation.
size_t cryptoAllocations = 0;
void* countedMalloc(size_t n, const char*, int) {
  ++cryptoAllocations;
  return std::malloc(n);
}
void* countedRealloc(void* p, size_t n, const char*, int) {
  if (!p) ++cryptoAllocations;
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }
const bool countingAllocations = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// A sealed record around `inner` (content, type, padding) as a peer makes it.
Bytes sealedRecord(TrafficKey& k, const Bytes& inner, size_t extraLength = 0) {
  const size_t len = inner.size() + kAeadTagSize + extraLength;
  Bytes r{23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  Bytes header = r;
  EXPECT_TRUE(k.seal(header, inner, r).ok());
  r.resize(5 + len);
  return r;
}

Bytes inner(size_t content, uint8_t type, size_t padding) {
  Bytes b(content, 'a');
  b.push_back(type);
  b.resize(b.size() + padding, 0);
  return b;
}

std::string outcome(RecordLayer& rl) {
  auto r = rl.next();
  if (!r) return r.error().text() + " (" + std::to_string(r.error().code()) + ")";
  if (!*r) return "more";
  return "type " + std::to_string(static_cast<int>((*r)->type)) + " size " +
         std::to_string((*r)->payload.size());
}

// The same record opened where it lies, by a caller that holds it whole:
// the same outcome, and the payload is the record's own bytes.
std::string outcomeInPlace(RecordLayer& rl, Bytes record) {
  auto r = rl.open(record);
  if (!r) return r.error().text() + " (" + std::to_string(r.error().code()) + ")";
  if (r->payload.data() < record.data() || r->payload.data() + r->payload.size() > record.data() + record.size())
    return "payload outside the record";
  return "type " + std::to_string(static_cast<int>(r->type)) + " size " + std::to_string(r->payload.size());
}

TEST(RecordLayer, PlaintextRecords) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"handshake", plainRecord(22, 100), "type 22 size 100"},
      {"largest", plainRecord(22, kMaxPlaintext), "type 22 size 16384"},
      {"one byte too long", plainRecord(22, kMaxPlaintext + 1), "tls: record too long (22)"},
      {"unknown type", plainRecord(24, 3), "tls: unknown record type (10)"},
      {"application data before keys", plainRecord(23, 3),
       "tls: application data before the handshake (10)"},
      {"empty handshake", plainRecord(22, 0), "tls: empty record (50)"},
      {"header only", Bytes{22, 3, 3, 0}, "more"},
      {"partial body", Bytes{22, 3, 3, 0, 5, 1, 2}, "more"},
  };
  for (const auto& c : cases) {
    RecordLayer rl;
    rl.feed(c.bytes);
    EXPECT_EQ(outcome(rl), c.want) << c.name;
    if (c.want == "more") continue;  // only whole records are opened in place
    RecordLayer whole;
    EXPECT_EQ(outcomeInPlace(whole, c.bytes), c.want) << c.name;
  }
}

TEST(RecordLayer, SealedRecords) {
  struct Case {
    const char* name;
    Bytes inner;
    size_t extraLength;
    std::string want;
  } cases[] = {
      {"padding stripped", inner(10, 23, 200), 0, "type 23 size 10"},
      {"empty application data", inner(0, 23, 0), 0, "type 23 size 0"},
      {"handshake inside", inner(16384, 22, 0), 0, "type 22 size 16384"},
      {"content one byte too long", inner(16385, 23, 0), 0, "tls: record too long (22)"},
      {"padding only", Bytes(40, 0), 0, "tls: record without a content type (10)"},
      {"change_cipher_spec inside", inner(1, 20, 0), 0, "tls: bad inner record type (10)"},
      {"ciphertext too long", inner(10, 23, 16384 + 256 - 10 - 16), 0, "tls: record too long (22)"},
      {"truncated tag", inner(10, 23, 0), size_t(-1), "tls: bad record mac (20)"},
  };
  for (const auto& c : cases) {
    TrafficKey writer = key();
    RecordLayer rl;
    rl.setReadKey(key());
    Bytes r = sealedRecord(writer, c.inner);
    if (c.extraLength == size_t(-1)) {  // shorten the record by one byte
      r.pop_back();
      r[4] = static_cast<uint8_t>(r[4] - 1);
      if (r[4] == 0xff) r[3]--;
    }
    rl.feed(r);
    EXPECT_EQ(outcome(rl), c.want) << c.name;
    RecordLayer whole;
    whole.setReadKey(key());
    EXPECT_EQ(outcomeInPlace(whole, r), c.want) << c.name;
  }
}

TEST(RecordLayer, ReplayedOrReorderedRecordsFailAndWritesSplit) {
  TrafficKey writer = key();
  Bytes first = sealedRecord(writer, inner(5, 23, 0));
  Bytes second = sealedRecord(writer, inner(6, 23, 0));
  RecordLayer rl;
  rl.setReadKey(key());
  rl.feed(second);  // sequence number 1 where 0 is expected
  EXPECT_EQ(outcome(rl), "tls: bad record mac (20)");

  RecordLayer plain;
  plain.setReadKey(key());
  plain.feed(plainRecord(22, 4));
  EXPECT_EQ(outcome(plain), "tls: plaintext record after keys are set (10)");

  // What the layer writes, it reads back: 40000 bytes in three records.
  RecordLayer out, in;
  out.setWriteKey(key());
  in.setReadKey(key());
  Bytes wire;
  ASSERT_TRUE(out.write(ContentType::ApplicationData, Bytes(40000, 'z'), wire).ok());
  in.feed(wire);
  EXPECT_EQ(outcome(in), "type 23 size 16384");
  EXPECT_EQ(outcome(in), "type 23 size 16384");
  EXPECT_EQ(outcome(in), "type 23 size 7232");
  EXPECT_EQ(outcome(in), "more");
  EXPECT_TRUE(in.buffered().empty());

  // Opened in place, record by record, the same; the content is intact.
  RecordLayer inPlace;
  inPlace.setReadKey(key());
  size_t at = 0, total = 0;
  while (at < wire.size()) {
    const size_t whole = kRecordHeader + recordBodyLength(ByteView(wire).subspan(at));
    auto r = inPlace.open(std::span<uint8_t>(wire).subspan(at, whole));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(std::count(r->payload.begin(), r->payload.end(), 'z'), static_cast<long>(r->payload.size()));
    total += r->payload.size();
    at += whole;
  }
  EXPECT_EQ(total, 40000u);
  // Bytes fed and not yet taken would be skipped by a record opened in place.
  RecordLayer both;
  both.feed(plainRecord(22, 4));
  Bytes another = plainRecord(22, 4);
  EXPECT_FALSE(both.open(another).ok());
}

TEST(RecordLayer, KeysUpdatedInPlaceAreTheNextGenerationsKeys) {
  const struct {
    HashAlg hash;
    AeadAlg aead;
  } suites[] = {{HashAlg::Sha256, AeadAlg::Aes128Gcm},
                {HashAlg::Sha384, AeadAlg::Aes256Gcm},
                {HashAlg::Sha256, AeadAlg::ChaCha20Poly1305}};
  for (const auto& s : suites) {
    SCOPED_TRACE(static_cast<int>(s.aead));
    const size_t size = hashSize(s.hash);
    // A writer and a reader that used their first keys, then both update
    // in place; a reader that starts at the second generation agrees.
    RecordLayer writer, reader, later;
    ASSERT_TRUE(writer.updateWriteKey(s.hash, s.aead, secret(size)).ok());
    ASSERT_TRUE(reader.updateReadKey(s.hash, s.aead, secret(size)).ok());
    Bytes before;
    ASSERT_TRUE(writer.write(ContentType::ApplicationData, Bytes(3, 'a'), before).ok());
    ASSERT_TRUE(writer.write(ContentType::ApplicationData, Bytes(4, 'b'), before).ok());
    reader.feed(before);
    EXPECT_EQ(outcome(reader), "type 23 size 3");
    EXPECT_EQ(outcome(reader), "type 23 size 4");
    ASSERT_TRUE(writer.updateWriteKey(s.hash, s.aead, secret(size, 100)).ok());
    ASSERT_TRUE(reader.updateReadKey(s.hash, s.aead, secret(size, 100)).ok());
    ASSERT_TRUE(later.updateReadKey(s.hash, s.aead, secret(size, 100)).ok());
    EXPECT_EQ(writer.writeSequence(), 0u);
    Bytes after;
    ASSERT_TRUE(writer.write(ContentType::ApplicationData, Bytes(5, 'c'), after).ok());
    reader.feed(after);
    EXPECT_EQ(outcome(reader), "type 23 size 5");
    later.feed(after);
    EXPECT_EQ(outcome(later), "type 23 size 5");
    // A record under the old key no longer opens.
    TrafficKey old = *TrafficKey::derive(s.hash, s.aead, secret(size));
    reader.feed(sealedRecord(old, inner(6, 23, 0)));
    EXPECT_EQ(outcome(reader), "tls: bad record mac (20)");
  }
  // The algorithm stays with the context: a key of the same size for
  // another one is refused.
  RecordLayer aes;
  ASSERT_TRUE(aes.updateReadKey(HashAlg::Sha256, AeadAlg::Aes256Gcm, secret()).ok());
  EXPECT_FALSE(aes.updateReadKey(HashAlg::Sha256, AeadAlg::ChaCha20Poly1305, secret()).ok());
}

TEST(RecordLayer, AKeyUpdateAllocatesNoCipherContext) {
  ASSERT_TRUE(countingAllocations) << "libcrypto allocated before the counter was installed";
  // What a KeyUpdate allocates beyond deriving its key and IV: nothing, in
  // either direction, however many updates come.
  auto derivation = [](const Secret& s) {
    const size_t at = cryptoAllocations;
    hkdfExpandLabel(HashAlg::Sha256, s, "key", {}, 16);
    hkdfExpandLabel(HashAlg::Sha256, s, "iv", {}, kAeadNonceSize);
    return cryptoAllocations - at;
  };
  RecordLayer writer, reader;
  ASSERT_TRUE(writer.updateWriteKey(HashAlg::Sha256, AeadAlg::Aes128Gcm, secret()).ok());
  ASSERT_TRUE(reader.updateReadKey(HashAlg::Sha256, AeadAlg::Aes128Gcm, secret()).ok());
  Bytes first;
  ASSERT_TRUE(writer.write(ContentType::ApplicationData, Bytes(7, 'x'), first).ok());
  reader.feed(first);
  ASSERT_EQ(outcome(reader), "type 23 size 7");
  for (int generation = 1; generation <= 40; ++generation) {
    SCOPED_TRACE(generation);
    const Secret next = secret(32, static_cast<uint8_t>(generation));
    Bytes wire;
    size_t at = cryptoAllocations;
    ASSERT_TRUE(writer.updateWriteKey(HashAlg::Sha256, AeadAlg::Aes128Gcm, next).ok());
    ASSERT_TRUE(writer.write(ContentType::ApplicationData, Bytes(7, 'x'), wire).ok());
    const size_t writing = cryptoAllocations - at;
    at = cryptoAllocations;
    ASSERT_TRUE(reader.updateReadKey(HashAlg::Sha256, AeadAlg::Aes128Gcm, next).ok());
    reader.feed(wire);
    ASSERT_EQ(outcome(reader), "type 23 size 7");
    const size_t reading = cryptoAllocations - at;
    const size_t derived = derivation(next);
    EXPECT_EQ(writing, derived);
    EXPECT_EQ(reading, derived);
  }
}

}  // namespace
}  // namespace orlinq::tls13
