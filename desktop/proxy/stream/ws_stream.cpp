#include "proxy/stream/ws_stream.h"

#include <openssl/rand.h>

#include <asio.hpp>
#include <cstring>

namespace orlinq::proxy {

WsStream::WsStream(asio::io_context& io, std::shared_ptr<FarStream> inner, const VlessPlan& v)
    : io_(io), inner_(std::move(inner)) {
  WsPath p = splitEarlyData(v.ws.path);
  path_ = p.path;
  earlyLimit_ = p.earlyData;
  bool tls = v.security == Security::Tls;
  if (!v.ws.host.empty()) {
    host_ = v.ws.host;
  } else {
    host_ = tls && !v.tls.serverName.empty() ? v.tls.serverName
            : v.address.is4()                ? v.address.str()
                                             : "[" + v.address.str() + "]";
    if (v.port != (tls ? 443 : 80)) host_ += ":" + std::to_string(v.port);
  }
}

void WsStream::start(Handler done) {
  inner_->start([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
    if (!st) return done(st);
    uint8_t nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return done(Error("websocket: no random bytes"));
    std::string key = base64(nonce);
    std::string protocol;
    if (earlyLimit_ > 0 && early_) {
      std::vector<uint8_t> first = early_(earlyLimit_);
      if (!first.empty()) protocol = base64Url(first);
    }
    early_ = nullptr;
    request_ = wsUpgradeRequest(path_, host_, key, protocol);
    upgrade_ = std::make_unique<WsUpgradeReader>(key);
    inner_->write({reinterpret_cast<const uint8_t*>(request_.data()), request_.size()},
                  [self, this, done = std::move(done)](Status st) mutable {
                    if (!st) return done(st.error().wrap("websocket upgrade"));
                    std::string().swap(request_);
                    handshakeBuf_.resize(4096);
                    readUpgrade(std::move(done));
                  });
  });
}

void WsStream::readUpgrade(Handler done) {
  for (;;) {
    ReadResult r = inner_->readSome(handshakeBuf_);
    if (r.kind == ReadResult::Kind::Blocked) {
      return inner_->waitReadable([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
        if (!st) return done(st.error().wrap("websocket upgrade"));
        readUpgrade(std::move(done));
      });
    }
    if (r.kind == ReadResult::Kind::End) return done(Error("websocket upgrade: closed by the server"));
    if (r.kind == ReadResult::Kind::Failed) return done(Error("websocket upgrade: " + r.error));
    std::span<const uint8_t> got(handshakeBuf_.data(), r.bytes);
    auto header = upgrade_->feed(got);
    if (!header) return done(header.error());
    if (!*header) continue;
    upgrade_.reset();
    // Frames that came with the answer.
    spilling_ = true;
    Status st = reader_.feed(got.subspan(**header), *this);
    spilling_ = false;
    std::vector<uint8_t>().swap(handshakeBuf_);
    if (!st) return done(st);
    return done(Status());
  }
}

ReadResult WsStream::readSome(std::span<uint8_t> into) {
  if (spillAt_ < spill_.size()) {
    size_t n = std::min(into.size(), spill_.size() - spillAt_);
    std::memcpy(into.data(), spill_.data() + spillAt_, n);
    spillAt_ += n;
    if (spillAt_ == spill_.size()) std::vector<uint8_t>().swap(spill_), spillAt_ = 0;
    return ReadResult::data(n);
  }
  for (;;) {
    if (closeReceived_) return ReadResult::end();
    ReadResult r = inner_->readSome(into);
    if (r.kind != ReadResult::Kind::Data) return r;
    // Payloads move to the front of the same buffer: each lies after the
    // bytes already taken out.
    out_ = into.data();
    outLen_ = 0;
    Status st = reader_.feed(into.first(r.bytes), *this);
    if (!st) return ReadResult::failed(st.error().text());
    if (outLen_ > 0) return ReadResult::data(outLen_);
  }
}

void WsStream::onData(std::span<const uint8_t> payload) {
  if (spilling_) {
    spill_.insert(spill_.end(), payload.begin(), payload.end());
    return;
  }
  std::memmove(out_ + outLen_, payload.data(), payload.size());
  outLen_ += payload.size();
}

// While earlier frames are still being sent, only the latest ping gets its
// pong (RFC 6455 allows that): a server that pings without reading cannot
// make the queue grow.
void WsStream::onPing(std::span<const uint8_t> payload) {
  pong_.assign(payload.begin(), payload.end());
  pongDue_ = true;
  flush();
}

void WsStream::onClose(uint16_t code) {
  closeReceived_ = true;
  if (!closeSent_) {
    closeSent_ = true;
    uint16_t echo = code == 1005 ? 1000 : code;
    uint8_t body[2] = {uint8_t(echo >> 8), uint8_t(echo)};
    send(WsOpcode::Close, body);
  }
}

void WsStream::waitReadable(Handler ready) {
  if (spillAt_ < spill_.size() || closeReceived_) {
    return asio::post(io_, [self = shared_from_this(), ready = std::move(ready)] { ready(Status()); });
  }
  inner_->waitReadable(std::move(ready));
}

void WsStream::write(std::span<const uint8_t> bytes, Handler done) {
  queuedDone_ = std::move(done);
  send(WsOpcode::Binary, bytes);
}

void WsStream::send(WsOpcode op, std::span<const uint8_t> payload) {
  std::array<uint8_t, 4> mask{};
  RAND_bytes(mask.data(), 4);
  appendWsFrame(queue_, op, payload, mask);
  flush();
}

void WsStream::flush() {
  if (busy_) return;
  if (pongDue_) {
    pongDue_ = false;
    std::array<uint8_t, 4> mask{};
    RAND_bytes(mask.data(), 4);
    appendWsFrame(queue_, WsOpcode::Pong, pong_, mask);
  }
  if (queue_.empty()) return;
  busy_ = true;
  sending_.swap(queue_);
  queue_.clear();
  sendingDone_ = std::move(queuedDone_);
  queuedDone_ = nullptr;
  inner_->write(sending_, [self = shared_from_this(), this](Status st) {
    busy_ = false;
    sending_.clear();
    if (sending_.capacity() > 256 * 1024) std::vector<uint8_t>().swap(sending_);
    Handler done = std::move(sendingDone_);
    sendingDone_ = nullptr;
    if (!st) {
      if (queuedDone_) std::exchange(queuedDone_, nullptr)(st);
    } else {
      flush();
    }
    if (done) done(st);
  });
}

void WsStream::shutdownSend() {
  if (closeSent_) return;
  closeSent_ = true;
  uint8_t body[2] = {0x03, 0xe8};  // 1000, normal closure
  send(WsOpcode::Close, body);
}

void WsStream::close() { inner_->close(); }

}  // namespace orlinq::proxy
