#include "tls13/record.h"

#include <algorithm>

#include "tls13/alert.h"

namespace orlinq::tls13 {

Result<TrafficKey> TrafficKey::derive(HashAlg h, AeadAlg a, const Secret& secret) {
  Secret key = hkdfExpandLabel(h, secret, "key", {}, aeadKeySize(a));
  Secret iv = hkdfExpandLabel(h, secret, "iv", {}, kAeadNonceSize);
  auto aead = Aead::make(a, key);
  if (!aead) return aead.error();
  return TrafficKey(std::move(*aead), std::move(iv));
}

Status TrafficKey::update(HashAlg h, AeadAlg a, const Secret& secret) {
  Secret key = hkdfExpandLabel(h, secret, "key", {}, aeadKeySize(a));
  if (auto st = aead_.rekey(a, key); !st) return st;
  iv_ = hkdfExpandLabel(h, secret, "iv", {}, kAeadNonceSize);
  seq_ = 0;
  return {};
}

std::array<uint8_t, kAeadNonceSize> TrafficKey::nonce() const {
  std::array<uint8_t, kAeadNonceSize> n;
  std::copy_n(iv_.data(), kAeadNonceSize, n.begin());
  for (int i = 0; i < 8; ++i) n[kAeadNonceSize - 1 - static_cast<size_t>(i)] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Status TrafficKey::seal(ByteView header, ByteView inner, Bytes& out) {
  if (seq_ == UINT64_MAX) return tlsError(Alert::InternalError, "record sequence exhausted");
  auto st = aead_.seal(nonce(), header, inner, out);
  if (!st) return tlsError(Alert::InternalError, st.error().text());
  ++seq_;
  return {};
}

Status TrafficKey::sealInPlace(ByteView header, std::span<uint8_t> record) {
  if (seq_ == UINT64_MAX) return tlsError(Alert::InternalError, "record sequence exhausted");
  auto st = aead_.sealInPlace(nonce(), header, record);
  if (!st) return tlsError(Alert::InternalError, st.error().text());
  ++seq_;
  return {};
}

bool TrafficKey::open(ByteView header, std::span<uint8_t> sealed) {
  if (seq_ == UINT64_MAX) return false;
  if (!aead_.openInPlace(nonce(), header, sealed)) return false;
  ++seq_;
  return true;
}

namespace {

Status updateKey(std::optional<TrafficKey>& k, HashAlg h, AeadAlg a, const Secret& secret) {
  if (k) return k->update(h, a, secret);
  auto fresh = TrafficKey::derive(h, a, secret);
  if (!fresh) return fresh.error();
  k.emplace(std::move(*fresh));
  return {};
}

}  // namespace

Status RecordLayer::updateReadKey(HashAlg h, AeadAlg a, const Secret& secret) {
  return updateKey(read_, h, a, secret);
}

Status RecordLayer::updateWriteKey(HashAlg h, AeadAlg a, const Secret& secret) {
  return updateKey(write_, h, a, secret);
}

void RecordLayer::feed(ByteView bytes) {
  // What was taken goes from the front here, once per feed, not per record.
  if (at_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

Result<ContentType> RecordLayer::checkHeader(ByteView header) const {
  const uint8_t rawType = header[0];
  if (rawType < 20 || rawType > 23) return tlsError(Alert::UnexpectedMessage, "unknown record type");
  const auto type = static_cast<ContentType>(rawType);
  const bool sealed = read_ && type == ContentType::ApplicationData;
  if (recordBodyLength(header) > (sealed ? kMaxCiphertext : kMaxPlaintext))
    return tlsError(Alert::RecordOverflow, "record too long");
  return type;
}

Result<RecordView> RecordLayer::openWhole(std::span<uint8_t> record) {
  const ContentType type = static_cast<ContentType>(record[0]);
  ByteView header = record.first(kRecordHeader);
  std::span<uint8_t> body = record.subspan(kRecordHeader);
  if (read_ && type != ContentType::ApplicationData && type != ContentType::ChangeCipherSpec)
    return tlsError(Alert::UnexpectedMessage, "plaintext record after keys are set");
  if (!read_ && type == ContentType::ApplicationData)
    return tlsError(Alert::UnexpectedMessage, "application data before the handshake");
  RecordView r{type, read_ && type == ContentType::ApplicationData, body};
  if (r.encrypted) {
    if (!read_->open(header, body)) return tlsError(Alert::BadRecordMac, "bad record mac");
    // TLSInnerPlaintext: content, the real type, then zero padding.
    size_t end = body.size() - kAeadTagSize;
    while (end > 0 && body[end - 1] == 0) --end;
    if (end == 0) return tlsError(Alert::UnexpectedMessage, "record without a content type");
    uint8_t inner = body[end - 1];
    if (inner < 21 || inner > 23) return tlsError(Alert::UnexpectedMessage, "bad inner record type");
    r.type = static_cast<ContentType>(inner);
    r.payload = body.first(end - 1);
    if (r.payload.size() > kMaxPlaintext) return tlsError(Alert::RecordOverflow, "record too long");
  }
  if (r.payload.empty() && r.type != ContentType::ApplicationData)
    return tlsError(Alert::DecodeError, "empty record");
  return r;
}

Result<std::optional<Record>> RecordLayer::next() {
  const ByteView in = buffered();
  if (in.size() < kRecordHeader) return std::optional<Record>{};
  auto type = checkHeader(in);
  if (!type) return type.error();
  const size_t whole = kRecordHeader + recordBodyLength(in);
  if (in.size() < whole) return std::optional<Record>{};
  // Opened in a copy: the raw bytes stay as they came until taken.
  Bytes record(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(whole));
  auto r = openWhole(record);
  if (!r) return r.error();
  at_ += whole;
  if (at_ == in_.size()) {
    in_.clear();
    at_ = 0;
  }
  return std::optional<Record>(Record{r->type, r->encrypted, Bytes(r->payload.begin(), r->payload.end())});
}

Result<RecordView> RecordLayer::open(std::span<uint8_t> record) {
  if (at_ != in_.size()) return tlsError(Alert::InternalError, "records fed and opened in place at once");
  if (record.size() < kRecordHeader) return tlsError(Alert::InternalError, "not a whole record");
  auto type = checkHeader(record);
  if (!type) return type.error();
  if (record.size() != kRecordHeader + recordBodyLength(record))
    return tlsError(Alert::InternalError, "not a whole record");
  return openWhole(record);
}

Status RecordLayer::write(ContentType type, ByteView data, Bytes& out, uint16_t legacyVersion) {
  // Every record is made where it goes: one allocation a call at most, and
  // the plaintext is never copied anywhere but into `out`, where the
  // ciphertext replaces it.
  const size_t records = std::max<size_t>(1, (data.size() + kMaxPlaintext - 1) / kMaxPlaintext);
  const size_t need = out.size() + data.size() + records * (kRecordHeader + 1 + kAeadTagSize);
  // Doubling: many small writes before the output is taken stay cheap.
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  size_t at = 0;
  do {
    size_t n = std::min(kMaxPlaintext, data.size() - at);
    ByteView chunk = data.subspan(at, n);
    if (write_) {
      const size_t len = n + 1 + kAeadTagSize;  // the content type, then the tag
      const uint8_t header[kRecordHeader] = {23, 3, 3, static_cast<uint8_t>(len >> 8),
                                             static_cast<uint8_t>(len)};
      const size_t start = out.size();
      out.insert(out.end(), header, header + kRecordHeader);
      out.insert(out.end(), chunk.begin(), chunk.end());
      out.push_back(static_cast<uint8_t>(type));
      out.resize(out.size() + kAeadTagSize);
      auto st = write_->sealInPlace(ByteView(out.data() + start, kRecordHeader),
                                    std::span<uint8_t>(out.data() + start + kRecordHeader, len));
      if (!st) {
        out.resize(start);
        return st;
      }
    } else {
      const uint8_t header[kRecordHeader] = {static_cast<uint8_t>(type),
                                             static_cast<uint8_t>(legacyVersion >> 8),
                                             static_cast<uint8_t>(legacyVersion),
                                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      out.insert(out.end(), header, header + kRecordHeader);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    at += n;
  } while (at < data.size());
  return {};
}

}  // namespace orlinq::tls13
