// The TLS 1.3 record layer, without I/O: received bytes are fed in and come
// out as whole records (decrypted once read keys are set, padding stripped,
// every length checked), or a caller that holds whole records has them
// opened where they lie; written data goes out as records of at most 2^14
// bytes, encrypted once write keys are set. The raw bytes not yet taken stay
// reachable, so a flow that copies records as they are can take them over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "tls13/bytes.h"
#include "tls13/crypto.h"

namespace orlinq::tls13 {

enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

constexpr size_t kMaxPlaintext = 1 << 14;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kRecordHeader = 5;

struct Record {
  ContentType type;
  bool encrypted = false;  // came under the read key
  Bytes payload;
};

// A record opened in the caller's buffer: the payload lies inside it.
struct RecordView {
  ContentType type;
  bool encrypted = false;
  std::span<uint8_t> payload;
};

// The length after the header of the record `header` (5 bytes) starts.
inline size_t recordBodyLength(ByteView header) {
  return static_cast<size_t>(header[3]) << 8 | header[4];
}

// One direction's key: the AEAD, its IV and the record sequence number.
class TrafficKey {
 public:
  static Result<TrafficKey> derive(HashAlg h, AeadAlg a, const Secret& trafficSecret);
  // Moves to the key of the next traffic secret (a KeyUpdate) in place:
  // the cipher context stays, the old key and IV are wiped, the sequence
  // starts again.
  Status update(HashAlg h, AeadAlg a, const Secret& trafficSecret);
  Status seal(ByteView header, ByteView inner, Bytes& out);
  // Seals `record` (the inner plaintext, then room for the tag) in place.
  Status sealInPlace(ByteView header, std::span<uint8_t> record);
  // Records sealed or opened under this key so far.
  uint64_t sequence() const { return seq_; }
  // Opens `sealed` in place: the plaintext takes its front, all but the tag.
  bool open(ByteView header, std::span<uint8_t> sealed);

 private:
  TrafficKey(Aead aead, Secret iv) : aead_(std::move(aead)), iv_(std::move(iv)) {}
  std::array<uint8_t, kAeadNonceSize> nonce() const;
  Aead aead_;
  Secret iv_;
  uint64_t seq_ = 0;
};

class RecordLayer {
 public:
  void feed(ByteView bytes);
  // The next whole record, or nullopt until more bytes arrive.
  Result<std::optional<Record>> next();
  // Checks and opens one whole record (header included) that the caller
  // holds, in place; nothing may be fed and not yet taken. The payload lies
  // in `record` (decrypted, padding stripped).
  Result<RecordView> open(std::span<uint8_t> record);
  // The received bytes not yet taken as records.
  ByteView buffered() const { return ByteView(in_).subspan(at_); }

  void setReadKey(TrafficKey k) { read_.emplace(std::move(k)); }
  void setWriteKey(TrafficKey k) { write_.emplace(std::move(k)); }
  // The next generation of a direction's key (KeyUpdate), in place once
  // the direction has one.
  Status updateReadKey(HashAlg h, AeadAlg a, const Secret& trafficSecret);
  Status updateWriteKey(HashAlg h, AeadAlg a, const Secret& trafficSecret);
  bool readProtected() const { return read_.has_value(); }
  bool writeProtected() const { return write_.has_value(); }
  uint64_t writeSequence() const { return write_ ? write_->sequence() : 0; }

  // Appends `data` as records of `type` to `out`, split at 2^14 bytes;
  // `legacyVersion` is the header's version field for plaintext records.
  Status write(ContentType type, ByteView data, Bytes& out, uint16_t legacyVersion = 0x0303);

 private:
  // The checks that need only the header: the type, then the length.
  Result<ContentType> checkHeader(ByteView header) const;
  // The checks on a whole record, then its decryption in place.
  Result<RecordView> openWhole(std::span<uint8_t> record);

  Bytes in_;  // received, from at_ (records are taken by moving at_)
  size_t at_ = 0;
  std::optional<TrafficKey> read_;
  std::optional<TrafficKey> write_;
};

}  // namespace orlinq::tls13
