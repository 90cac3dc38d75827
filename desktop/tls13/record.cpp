#include "tls13/record.h"

#include "tls13/alert.h"

namespace orlinq::tls13 {

Result<TrafficKey> TrafficKey::derive(HashAlg h, AeadAlg a, const Secret& secret) {
  Secret key = hkdfExpandLabel(h, secret, "key", {}, aeadKeySize(a));
  Secret iv = hkdfExpandLabel(h, secret, "iv", {}, kAeadNonceSize);
  auto aead = Aead::make(a, key);
  if (!aead) return aead.error();
  return TrafficKey(std::move(*aead), std::move(iv));
}

Bytes TrafficKey::nonce() const {
  Bytes n(iv_.data(), iv_.data() + iv_.size());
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

bool TrafficKey::open(ByteView header, ByteView sealed, Bytes& out) {
  if (seq_ == UINT64_MAX) return false;
  if (!aead_.open(nonce(), header, sealed, out)) return false;
  ++seq_;
  return true;
}

void RecordLayer::feed(ByteView bytes) {
  // What was taken goes from the front here, once per feed, not per record.
  if (at_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Record>> RecordLayer::next() {
  const ByteView in = buffered();
  if (in.size() < kRecordHeader) return std::optional<Record>{};
  const uint8_t rawType = in[0];
  const size_t length = static_cast<size_t>(in[3]) << 8 | in[4];
  if (rawType < 20 || rawType > 23) return tlsError(Alert::UnexpectedMessage, "unknown record type");
  const auto type = static_cast<ContentType>(rawType);
  const bool sealed = read_ && type == ContentType::ApplicationData;
  if (length > (sealed ? kMaxCiphertext : kMaxPlaintext))
    return tlsError(Alert::RecordOverflow, "record too long");
  if (in.size() < kRecordHeader + length) return std::optional<Record>{};

  Record r{type, sealed, {}};
  ByteView header = in.first(kRecordHeader);
  ByteView body = in.subspan(kRecordHeader, length);
  if (read_ && type != ContentType::ApplicationData && type != ContentType::ChangeCipherSpec)
    return tlsError(Alert::UnexpectedMessage, "plaintext record after keys are set");
  if (!read_ && type == ContentType::ApplicationData)
    return tlsError(Alert::UnexpectedMessage, "application data before the handshake");
  if (sealed) {
    if (!read_->open(header, body, r.payload)) return tlsError(Alert::BadRecordMac, "bad record mac");
    // TLSInnerPlaintext: content, the real type, then zero padding.
    size_t end = r.payload.size();
    while (end > 0 && r.payload[end - 1] == 0) --end;
    if (end == 0) return tlsError(Alert::UnexpectedMessage, "record without a content type");
    uint8_t inner = r.payload[end - 1];
    if (inner < 21 || inner > 23) return tlsError(Alert::UnexpectedMessage, "bad inner record type");
    r.type = static_cast<ContentType>(inner);
    r.payload.resize(end - 1);
    if (r.payload.size() > kMaxPlaintext) return tlsError(Alert::RecordOverflow, "record too long");
  } else {
    r.payload.assign(body.begin(), body.end());
  }
  if (r.payload.empty() && r.type != ContentType::ApplicationData)
    return tlsError(Alert::DecodeError, "empty record");
  at_ += kRecordHeader + length;
  if (at_ == in_.size()) {
    in_.clear();
    at_ = 0;
  }
  return std::optional<Record>(std::move(r));
}

Status RecordLayer::write(ContentType type, ByteView data, Bytes& out, uint16_t legacyVersion) {
  size_t at = 0;
  do {
    size_t n = std::min(kMaxPlaintext, data.size() - at);
    ByteView chunk = data.subspan(at, n);
    if (write_) {
      Bytes inner(chunk.begin(), chunk.end());
      inner.push_back(static_cast<uint8_t>(type));
      const size_t len = inner.size() + kAeadTagSize;
      const uint8_t header[kRecordHeader] = {23, 3, 3, static_cast<uint8_t>(len >> 8),
                                             static_cast<uint8_t>(len)};
      out.insert(out.end(), header, header + kRecordHeader);
      auto st = write_->seal(header, inner, out);
      OPENSSL_cleanse(inner.data(), inner.size());
      if (!st) return st;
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
