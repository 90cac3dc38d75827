// The client's outer loop: records in, alerts, application data and the
// failure path. The handshake messages are in client_handshake.cpp.
#include "tls13/client.h"

#include <openssl/err.h>

#include <algorithm>

#include "tls13/alert.h"

namespace orlinq::tls13 {
namespace {

// Far above any real certificate chain; bounds what a server can make us hold.
constexpr size_t kMaxHandshakeMessage = 1 << 17;
// Alerts received are reported with this code: nothing is sent back.
constexpr int kReceivedAlert = -1;

}  // namespace

std::string_view alertName(uint8_t a) {
  switch (static_cast<Alert>(a)) {
    case Alert::CloseNotify: return "close notify";
    case Alert::UnexpectedMessage: return "unexpected message";
    case Alert::BadRecordMac: return "bad record mac";
    case Alert::RecordOverflow: return "record overflow";
    case Alert::HandshakeFailure: return "handshake failure";
    case Alert::BadCertificate: return "bad certificate";
    case Alert::UnsupportedCertificate: return "unsupported certificate";
    case Alert::CertificateExpired: return "certificate expired";
    case Alert::CertificateUnknown: return "certificate unknown";
    case Alert::IllegalParameter: return "illegal parameter";
    case Alert::UnknownCa: return "unknown ca";
    case Alert::DecodeError: return "decode error";
    case Alert::DecryptError: return "decrypt error";
    case Alert::ProtocolVersion: return "protocol version";
    case Alert::InternalError: return "internal error";
    case Alert::UserCanceled: return "user canceled";
    case Alert::MissingExtension: return "missing extension";
    case Alert::UnsupportedExtension: return "unsupported extension";
    case Alert::NoApplicationProtocol: return "no application protocol";
  }
  return "unknown alert";
}

Result<std::unique_ptr<Client>> Client::start(ClientOptions options) {
  if (!options.checkCertificate) return Error("tls: no certificate check given");
  std::unique_ptr<Client> c(new Client(std::move(options)));
  if (auto st = c->begin(); !st) return st.error();
  return c;
}

Status Client::fail(const Error& e) {
  ERR_clear_error();
  if (state_ == State::Failed) return *failure_;
  state_ = State::Failed;
  failure_ = e;
  if (e.code() != kReceivedAlert) {
    const Alert a = e.code() > 0 ? static_cast<Alert>(e.code()) : Alert::InternalError;
    const uint8_t body[2] = {2, static_cast<uint8_t>(a)};
    if (records_.write(ContentType::Alert, body, out_)) alertSent_ = a;
  }
  return e;
}

Status Client::feed(ByteView bytes) {
  if (state_ == State::Failed) return *failure_;
  if (peerClosed_) return {};
  records_.feed(bytes);
  for (;;) {
    auto r = records_.next();
    if (!r) return fail(r.error());
    if (!*r) return {};
    const Record& record = **r;
    if (auto st = onRecord(record.type, record.payload); !st) return fail(st.error());
    if (record.type == ContentType::ApplicationData)
      appIn_.insert(appIn_.end(), record.payload.begin(), record.payload.end());
    if (peerClosed_) return {};
  }
}

Result<std::span<uint8_t>> Client::openRecord(std::span<uint8_t> record) {
  if (state_ == State::Failed) return *failure_;
  if (peerClosed_) return std::span<uint8_t>();
  auto r = records_.open(record);
  if (!r) return fail(r.error()).error();
  if (auto st = onRecord(r->type, r->payload); !st) return fail(st.error()).error();
  if (r->type != ContentType::ApplicationData) return std::span<uint8_t>();
  return r->payload;
}

Status Client::onRecord(ContentType type, ByteView payload) {
  // A handshake message split over records admits nothing in between.
  if (type != ContentType::Handshake && !handshakeIn_.empty())
    return tlsError(Alert::UnexpectedMessage, "record inside a handshake message");
  switch (type) {
    case ContentType::ChangeCipherSpec:
      // Dropped during the handshake (middlebox compatibility), a fault after.
      if (payload.size() != 1 || payload[0] != 1 || state_ == State::Connected ||
          state_ == State::Closed)
        return tlsError(Alert::UnexpectedMessage, "unexpected change_cipher_spec");
      if (++changeCipherSpecs_ > kMaxChangeCipherSpecs)
        return tlsError(Alert::UnexpectedMessage, "too many change_cipher_spec records");
      return {};
    case ContentType::Alert: {
      if (payload.size() != 2) return tlsError(Alert::DecodeError, "bad alert");
      if (payload[1] == static_cast<uint8_t>(Alert::CloseNotify)) {
        if (state_ != State::Connected && state_ != State::Closed)
          return Error("tls: server closed during the handshake", kReceivedAlert);
        peerClosed_ = true;
        return {};
      }
      if (payload[1] == static_cast<uint8_t>(Alert::UserCanceled)) return {};
      return Error("tls: server sent alert: " + std::string(alertName(payload[1])),
                   kReceivedAlert);
    }
    case ContentType::ApplicationData:
      if (state_ != State::Connected && state_ != State::Closed)
        return tlsError(Alert::UnexpectedMessage, "application data during the handshake");
      if (payload.empty()) {
        if (++emptyRecordsInRow_ > kMaxEmptyRecordsInRow)
          return tlsError(Alert::UnexpectedMessage, "too many empty records");
        return {};
      }
      emptyRecordsInRow_ = 0;
      keyUpdatesInRow_ = 0;
      return {};
    case ContentType::Handshake:
      break;
  }
  handshakeIn_.insert(handshakeIn_.end(), payload.begin(), payload.end());
  // Messages are taken from the front by an offset; what is left of the
  // record (a message's beginning) moves to the front once, at the end.
  while (handshakeIn_.size() - handshakeAt_ >= 4) {
    const uint8_t* m = handshakeIn_.data() + handshakeAt_;
    const size_t len = static_cast<size_t>(m[1]) << 16 | m[2] << 8 | m[3];
    if (len > kMaxHandshakeMessage) return tlsError(Alert::DecodeError, "handshake message too long");
    if (handshakeIn_.size() - handshakeAt_ < 4 + len) break;
    const ByteView whole(m, 4 + len);
    handshakeAt_ += 4 + len;
    const bool wasProtected = records_.readProtected();
    const State before = state_;
    if (auto st = onHandshakeMessage(whole[0], whole.subspan(4), whole); !st) return st;
    // A message that changes the read key must end its record.
    const bool keyChanged = (!wasProtected && records_.readProtected()) ||
                            (before == State::WaitFinished && state_ == State::Connected) ||
                            (before == State::Connected && whole[0] == 24);
    if (keyChanged && handshakeAt_ != handshakeIn_.size())
      return tlsError(Alert::UnexpectedMessage, "handshake data across a key change");
  }
  if (handshakeAt_ == handshakeIn_.size()) {
    handshakeIn_.clear();
    handshakeAt_ = 0;
  } else if (handshakeAt_ > 0) {
    handshakeIn_.erase(handshakeIn_.begin(), handshakeIn_.begin() + static_cast<std::ptrdiff_t>(handshakeAt_));
    handshakeAt_ = 0;
  }
  return {};
}

Status Client::write(ByteView data) {
  if (state_ == State::Failed) return *failure_;
  if (state_ != State::Connected) return Error("tls: not connected");
  const uint64_t perKey = std::max<uint64_t>(options_.recordsPerKey, 2);
  do {
    // The last record a key may seal is the KeyUpdate that ends it.
    if (records_.writeSequence() + 1 >= perKey)
      if (auto st = updateWriteKey(); !st) return fail(st.error());
    const uint64_t room = perKey - 1 - records_.writeSequence();
    const uint64_t needed = (data.size() + kMaxPlaintext - 1) / kMaxPlaintext;
    const size_t n = needed <= room ? data.size() : static_cast<size_t>(room) * kMaxPlaintext;
    if (auto st = records_.write(ContentType::ApplicationData, data.first(n), out_); !st) return fail(st.error());
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

Status Client::close() {
  if (state_ == State::Failed) return *failure_;
  if (state_ == State::Closed) return {};
  const uint8_t body[2] = {1, 0};
  state_ = State::Closed;
  return records_.write(ContentType::Alert, body, out_);
}

Status Client::sendHandshake(ByteView message) {
  addTranscript(message);
  return records_.write(ContentType::Handshake, message, out_);
}

Status Client::sendChangeCipherSpec() {
  if (ccsSent_) return {};
  ccsSent_ = true;
  const uint8_t one = 1;
  return records_.write(ContentType::ChangeCipherSpec, ByteView(&one, 1), out_);
}

void Client::addTranscript(ByteView message) {
  if (transcript_) transcript_->add(message);
  else if (state_ != State::Connected && state_ != State::Closed)  // its hash not chosen yet
    pendingTranscript_.emplace_back(message.begin(), message.end());
}

}  // namespace orlinq::tls13
