#include "proxy/stream/tls13_stream.h"

namespace orlinq::proxy {
namespace {

constexpr size_t kHeader = tls13::kRecordHeader;

}  // namespace

void Tls13Stream::start(Handler done) {
  tcp_->start([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
    if (!st) return done(st);
    auto options = clientOptions();
    if (!options) return done(options.error());
    auto c = tls13::Client::start(std::move(*options));
    if (!c) return done(c.error());
    client_ = std::move(*c);
    queueClientOutput();
    handshake(std::move(done));
  });
}

void Tls13Stream::handshake(Handler done) {
  uint8_t scratch[4096];
  for (;;) {
    if (closed_) return done(Error(label_ + ": closed"));
    auto fed = feedRecord();
    queueClientOutput();
    if (!fed) return done(handshakeFailed(fed.error()));
    if (client_->connected()) return connected(std::move(done));
    if (*fed) continue;
    bool ended = false;
    auto got = receive(scratch, ended);
    if (!got) return done(got.error());
    if (ended) return done(Error(label_ + ": the server closed during the handshake"));
    if (!*got) {
      return tcp_->waitReadable([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
        if (!st) return done(st);
        handshake(std::move(done));
      });
    }
  }
}

void Tls13Stream::later(std::function<void()> next) {
  asio::post(tcp_->socket().get_executor(), [self = shared_from_this(), next = std::move(next)] { next(); });
}

bool Tls13Stream::recordBuffered() const {
  const size_t have = in_.size() - inAt_;
  if (have < kHeader) return false;
  const size_t length = static_cast<size_t>(in_[inAt_ + 3]) << 8 | in_[inAt_ + 4];
  // An oversized record is handed over at its header: the client refuses it.
  return length > tls13::kMaxCiphertext || have >= kHeader + length;
}

Result<bool> Tls13Stream::feedRecord() {
  if (!recordBuffered()) return false;
  const size_t length = static_cast<size_t>(in_[inAt_ + 3]) << 8 | in_[inAt_ + 4];
  const size_t whole = length > tls13::kMaxCiphertext ? kHeader : kHeader + length;
  auto st = client_->feed(tls13::ByteView(in_.data() + inAt_, whole));
  inAt_ += whole;
  if (!st) return st.error();
  return true;
}

Result<bool> Tls13Stream::receive(std::span<uint8_t> scratch, bool& ended) {
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  } else if (inAt_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inAt_));
    inAt_ = 0;
  }
  ReadResult r = tcp_->readSome(scratch);
  switch (r.kind) {
    case ReadResult::Kind::Data:
      in_.insert(in_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      return true;
    case ReadResult::Kind::Blocked: return false;
    case ReadResult::Kind::End: ended = true; return false;
    case ReadResult::Kind::Failed: return Error(r.error);
  }
  return false;
}

ReadResult Tls13Stream::readSome(std::span<uint8_t> into) {
  for (int rounds = 0;; ++rounds) {
    if (plainAt_ < plain_.size()) {
      const size_t n = std::min(into.size(), plain_.size() - plainAt_);
      std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainAt_), n, into.begin());
      plainAt_ += n;
      return ReadResult::data(n);
    }
    if (rawIn_) {
      if (inAt_ < in_.size()) {
        const size_t n = std::min(into.size(), in_.size() - inAt_);
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(inAt_), n, into.begin());
        inAt_ += n;
        return ReadResult::data(n);
      }
      return tcp_->readSome(into);
    }
    if (ended_) return ReadResult::end();
    // Blocked for now; waitReadable finds the buffered record at once.
    if (rounds == kRoundsPerCall) return ReadResult::blocked();
    auto fed = feedRecord();
    queueClientOutput();  // a KeyUpdate's answer, an alert
    if (!fed) return ReadResult::failed(fed.error().text());
    if (*fed) {
      if (client_->peerClosed()) ended_ = true;
      plain_ = client_->takeApplicationData();
      plainAt_ = 0;
      continue;  // an empty record gives nothing: on to the next
    }
    auto got = receive(into, ended_);
    if (!got) return ReadResult::failed(got.error().text());
    if (ended_) {
      if (inAt_ < in_.size()) return ReadResult::failed(label_ + ": the server ended inside a record");
      return ReadResult::end();
    }
    if (!*got) return ReadResult::blocked();
  }
}

void Tls13Stream::waitReadable(Handler ready) {
  const bool now = plainAt_ < plain_.size() || ended_ || (rawIn_ ? inAt_ < in_.size() : recordBuffered());
  if (now) return later([ready = std::move(ready)] { ready(Status()); });
  tcp_->waitReadable(std::move(ready));
}

void Tls13Stream::write(std::span<const uint8_t> bytes, Handler done) {
  if (rawOut_) return queue(Bytes(bytes.begin(), bytes.end()), std::move(done));
  if (auto st = client_->write(tls13::ByteView(bytes.data(), bytes.size())); !st) {
    queueClientOutput();  // the alert
    return later([done = std::move(done), st] { done(st); });
  }
  queue(client_->takeOutput(), std::move(done));
}

void Tls13Stream::shutdownSend() {
  // close_notify; the far side may go on sending. Raw bytes have no end
  // marker of their own but the socket's.
  if (rawOut_) return tcp_->shutdownSend();
  if (client_ && client_->connected()) {
    (void)client_->close();
    queueClientOutput();
  }
}

void Tls13Stream::close() {
  closed_ = true;
  // close_notify, best effort, when nothing else is on its way.
  if (client_ && client_->connected() && !rawOut_ && !sending_ && sendQueue_.empty()) {
    (void)client_->close();
    Bytes last = client_->takeOutput();
    asio::error_code ignored;
    tcp_->socket().send(asio::buffer(last), 0, ignored);
  }
  tcp_->close();
}

void Tls13Stream::queueClientOutput() {
  Bytes out = client_ ? client_->takeOutput() : Bytes();
  // Once bytes go raw, the socket carries the inner connection's records
  // alone: a record of ours (a KeyUpdate's answer, an alert) would land in
  // the middle of them. The server no longer reads our records.
  if (rawOut_) return;
  if (!out.empty()) queue(std::move(out), nullptr);
}

void Tls13Stream::queue(Bytes bytes, Handler done) {
  sendQueue_.emplace_back(std::move(bytes), std::move(done));
  flush();
}

void Tls13Stream::flush() {
  if (sending_ || sendQueue_.empty()) return;
  sending_ = true;
  const Bytes& front = sendQueue_.front().first;
  tcp_->write(std::span<const uint8_t>(front.data(), front.size()),
              [self = shared_from_this(), this](Status st) {
                sending_ = false;
                if (!st) {
                  // Every write waiting behind this one fails with it.
                  auto failed = std::exchange(sendQueue_, {});
                  for (auto& [bytes, done] : failed)
                    if (done) done(st);
                  return;
                }
                Handler done = std::move(sendQueue_.front().second);
                sendQueue_.pop_front();
                if (sendQueue_.empty() && client_) client_->outputSent();
                flush();
                if (done) done(Status());
              });
}

}  // namespace orlinq::proxy
