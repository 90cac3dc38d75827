#include "proxy/stream/tls13_stream.h"

#include <cstring>

namespace orlinq::proxy {
namespace {

constexpr size_t kHeader = tls13::kRecordHeader;
constexpr size_t kMaxRecord = kHeader + tls13::kMaxCiphertext;
// A socket read takes up to 64 KiB (four full records, or thirty of the
// 2 KiB records some servers send), as much as a relay hands on at once;
// the rest of a record read in part always fits behind it.
constexpr size_t kReceiveBuffer = (64u << 10) + kMaxRecord;

// Receive buffers of streams that drained, for the next stream that reads
// (streams live on the loop's thread): a busy stream does not have a fresh
// buffer allocated for each burst, and an idle one holds none.
thread_local std::vector<ReceiveBuffer> spareBuffers;
constexpr size_t kSpareBuffers = 8;

ReceiveBuffer takeBuffer() {
  if (spareBuffers.empty()) return ReceiveBuffer(kReceiveBuffer);
  ReceiveBuffer b = std::move(spareBuffers.back());
  spareBuffers.pop_back();
  return b;
}

void giveBuffer(ReceiveBuffer& b) {
  if (b.size() == kReceiveBuffer && spareBuffers.size() < kSpareBuffers) spareBuffers.push_back(std::move(b));
  b = ReceiveBuffer();
}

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
  for (;;) {
    if (closed_) return done(Error(label_ + ": closed"));
    auto fed = feedRecord();
    queueClientOutput();
    if (!fed) return done(handshakeFailed(fed.error()));
    if (client_->connected()) {
      releaseIfDrained();
      return connected(std::move(done));
    }
    if (*fed) continue;
    bool ended = false;
    auto got = receive(ended);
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

size_t Tls13Stream::wholeRecord() const {
  const size_t have = inEnd_ - inAt_;
  if (have < kHeader) return 0;
  const size_t length = tls13::recordBodyLength(tls13::ByteView(in_.data() + inAt_, kHeader));
  if (length > tls13::kMaxCiphertext) return kHeader;
  return have >= kHeader + length ? kHeader + length : 0;
}

void Tls13Stream::releaseIfDrained() {
  if (inAt_ == inEnd_ && plainAt_ == plainEnd_) {
    inAt_ = inEnd_ = plainAt_ = plainEnd_ = 0;
    giveBuffer(in_);
  }
}

Result<bool> Tls13Stream::feedRecord() {
  const size_t whole = wholeRecord();
  if (whole == 0) return false;
  auto st = client_->feed(tls13::ByteView(in_.data() + inAt_, whole));
  inAt_ += whole;
  if (!st) return st.error();
  return true;
}

// Called with no plaintext left to read: the bytes before inAt_ are free.
Result<bool> Tls13Stream::receive(bool& ended) {
  if (in_.empty()) in_ = takeBuffer();
  if (inAt_ == inEnd_) {
    inAt_ = inEnd_ = 0;
  } else if (in_.size() - inEnd_ < kMaxRecord) {
    // Less than a record's room behind the part read: it moves to the
    // front, once per large read rather than once per record.
    std::memmove(in_.data(), in_.data() + inAt_, inEnd_ - inAt_);
    inEnd_ -= inAt_;
    inAt_ = 0;
  }
  plainAt_ = plainEnd_ = inAt_;
  ReadResult r = tcp_->readSome(in_.span().subspan(inEnd_));
  switch (r.kind) {
    case ReadResult::Kind::Data: inEnd_ += r.bytes; return true;
    case ReadResult::Kind::Blocked: return false;
    case ReadResult::Kind::End: ended = true; return false;
    case ReadResult::Kind::Failed: return Error(r.error);
  }
  return false;
}

ReadResult Tls13Stream::readSome(std::span<uint8_t> into) {
  size_t filled = 0;
  auto some = [&filled](ReadResult otherwise) { return filled > 0 ? ReadResult::data(filled) : otherwise; };
  for (int rounds = 0;; ++rounds) {
    if (plainAt_ < plainEnd_) {
      const size_t n = std::min(into.size() - filled, plainEnd_ - plainAt_);
      std::memcpy(into.data() + filled, in_.data() + plainAt_, n);
      plainAt_ += n;
      filled += n;
      if (plainAt_ < plainEnd_ || filled == into.size() || oneRecordPerRead_) return ReadResult::data(filled);
    }
    if (rawIn_) {
      if (filled > 0) return ReadResult::data(filled);
      if (inAt_ < inEnd_) {
        const size_t n = std::min(into.size(), inEnd_ - inAt_);
        std::memcpy(into.data(), in_.data() + inAt_, n);
        inAt_ += n;
        releaseIfDrained();
        return ReadResult::data(n);
      }
      releaseIfDrained();
      return tcp_->readSome(into);
    }
    if (ended_) return some(ReadResult::end());
    // Blocked for now; waitReadable finds the buffered record at once.
    if (rounds == kRoundsPerCall) return some(ReadResult::blocked());
    if (const size_t whole = wholeRecord()) {
      auto plain = client_->openRecord(in_.span().subspan(inAt_, whole));
      queueClientOutput();  // a KeyUpdate's answer, an alert
      // Data already read goes first; the failed client fails the next read
      // on this record again.
      if (!plain) return some(ReadResult::failed(plain.error().text()));
      inAt_ += whole;
      if (client_->peerClosed()) ended_ = true;
      plainAt_ = static_cast<size_t>(plain->data() - in_.data());
      plainEnd_ = plainAt_ + plain->size();
      continue;  // an empty record gives nothing: on to the next
    }
    if (filled > 0) return ReadResult::data(filled);
    auto got = receive(ended_);
    if (!got) return ReadResult::failed(got.error().text());
    if (ended_) {
      if (inAt_ < inEnd_) return ReadResult::failed(label_ + ": the server ended inside a record");
      return ReadResult::end();
    }
    if (!*got) {
      releaseIfDrained();
      return ReadResult::blocked();
    }
  }
}

void Tls13Stream::waitReadable(Handler ready) {
  const bool now = plainAt_ < plainEnd_ || ended_ || (rawIn_ ? inAt_ < inEnd_ : recordBuffered());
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
  inAt_ = inEnd_ = plainAt_ = plainEnd_ = 0;
  giveBuffer(in_);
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
