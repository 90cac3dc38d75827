#include "proxy/datapath/tcp_relay.h"

#include <algorithm>

#include "proxy/sniff.h"
#include "proxy/stream/far_streams.h"
#include "proxy/vision/vision_stream.h"

namespace orlinq::proxy {

void TcpRelay::start(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
                     const OutboundPlan& outbound) {
  const IPAddr source = connection->remote().addr;
  auto relay = std::make_shared<TcpRelay>(ctx, std::move(connection), outbound);
  ctx.adopt(relay, ctx.tcpRelays, source);
  relay->connect();
}

TcpRelay::TcpRelay(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
                   const OutboundPlan& outbound)
    : ctx_(ctx), host_(std::move(connection)), outbound_(outbound), deadline_(ctx.io),
      vless_(outbound.kind == OutboundPlan::Kind::Vless) {
  host_->setEvents(this);
  const TunPlan* tun = ctx.plan.tun ? &*ctx.plan.tun : nullptr;
  sniffing_ = tun && tun->sniff && (tun->sniffHttp || tun->sniffTls);
  ctx_.log(LogLevel::Debug, "tcp " + host_->remote().str() + " -> " + host_->local().str() +
                                " via " + outbound.tag);
}

// The name is only reported: routing goes by address ("AsIs"), and the
// connection keeps the address it was sent to.
void TcpRelay::sniff(std::span<const uint8_t> data) {
  static constexpr size_t kLimit = 16 * 1024;
  sniffed_.insert(sniffed_.end(), data.begin(), data.end());
  if (!sniffGate_.ready(sniffed_, kLimit)) return;
  const TunPlan& tun = *ctx_.plan.tun;
  Sniffed http = tun.sniffHttp ? sniffHttp(sniffed_) : Sniffed::no();
  Sniffed tls = tun.sniffTls ? sniffTls(sniffed_) : Sniffed::no();
  const Sniffed& found = http.state == Sniffed::State::Found ? http : tls;
  bool more = http.state == Sniffed::State::NeedMore || tls.state == Sniffed::State::NeedMore;
  if (found.state == Sniffed::State::Found) {
    ctx_.log(LogLevel::Debug, "tcp " + host_->local().str() + " is for " + found.name);
  } else if (more && sniffed_.size() < kLimit) {
    return;
  }
  sniffing_ = false;
  std::vector<uint8_t>().swap(sniffed_);
}

TcpRelay::~TcpRelay() {
  if (host_) host_->setEvents(nullptr);
  release(held_);
  // Nothing to resume from here: a relay that ended released its part then
  // (endDown), and one that goes with the engine has no one to wake.
  ctx_.down.release(heldDown_);
}

void TcpRelay::release(size_t hostBytes) {
  held_ -= hostBytes;
  ctx_.queuedUp -= hostBytes;
}

void TcpRelay::holdDown(size_t bytes) {
  ctx_.down.hold(bytes);
  heldDown_ += bytes;
}

void TcpRelay::releaseDown(size_t bytes) {
  if (bytes == 0) return;
  ctx_.down.release(bytes);
  heldDown_ -= bytes;
  ctx_.down.resumeLater(ctx_.io);
}

// The relay ended: what the stack still sends toward the host is no longer
// counted, and relays that waited for room may go on.
void TcpRelay::endDown() { releaseDown(heldDown_); }

// Past the budget for bytes held across all relays, the host's data waits
// in the stack, unacknowledged, until the far sides have taken some.
bool TcpRelay::accepting() {
  if (ctx_.queuedUp < ctx_.limits.queuedUp) return true;
  ctx_.logOnce(Context::Limit::QueuedUp, "tcp: " + std::to_string(ctx_.limits.queuedUp >> 20) +
                                             " MiB from the host waiting for far sides; the host waits");
  return false;
}

void TcpRelay::connect() {
  far_ = openFarStream(ctx_, outbound_, host_->local());
  vision_ = vless_ && outbound_.vless.flow == Flow::Vision;
  if (vision_) {
    std::vector<uint8_t> request;
    appendVlessRequest(request, outbound_.vless.id, VlessCommand::Tcp, host_->local(), Flow::Vision);
    far_ = std::make_shared<VisionStream>(far_, outbound_.vless.id, std::move(request));
    headerSent_ = true;
  } else if (vless_) {
    far_->setEarlyData([this](size_t max) { return earlyData(max); });
  }
  deadline_.expires_after(ctx_.limits.open);
  deadline_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = std::static_pointer_cast<TcpRelay>(weak.lock());
    if (ec || !self || self->done_ || self->connected_) return;
    self->fail("not open after " + std::to_string(self->ctx_.limits.open.count()) + " ms",
               self->vless_ ? LogLevel::Warning : LogLevel::Info);
  });
  far_->start([self = self()](Status st) {
    if (self->done_) return;
    // A server that cannot be reached or verified is worth a warning.
    if (!st) return self->fail(st.error().text(), self->vless_ ? LogLevel::Warning : LogLevel::Info);
    self->connected_ = true;
    self->lastActive_ = std::chrono::steady_clock::now();
    self->armIdle();
    self->host_->consumed(self->earlyHostBytes_);
    self->release(self->earlyHostBytes_);
    self->earlyHostBytes_ = 0;
    self->pumpUp();
    self->waitDown();
  });
}

// The request and the host's first bytes, as far as they fit, sent while
// the connection is set up.
std::vector<uint8_t> TcpRelay::earlyData(size_t max) {
  std::vector<uint8_t> first;
  appendVlessRequest(first, outbound_.vless.id, VlessCommand::Tcp, host_->local());
  if (first.size() > max) return {};
  size_t take = std::min(max - first.size(), pending_.size());
  first.insert(first.end(), pending_.begin(), pending_.begin() + take);
  pending_.erase(pending_.begin(), pending_.begin() + take);
  earlyHostBytes_ = take;
  headerSent_ = true;
  return first;
}

void TcpRelay::armIdle() {
  deadline_.expires_at(lastActive_ + ctx_.limits.tcpIdle);
  deadline_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    auto self = std::static_pointer_cast<TcpRelay>(weak.lock());
    if (ec || !self || self->done_) return;
    if (std::chrono::steady_clock::now() >= self->lastActive_ + self->ctx_.limits.tcpIdle)
      return self->fail("idle");
    self->armIdle();
  });
}

void TcpRelay::onData(std::span<const uint8_t> data) {
  lastActive_ = std::chrono::steady_clock::now();
  touch();
  held_ += data.size();
  ctx_.queuedUp += data.size();
  if (sniffing_) sniff(data);
  if (pending_.capacity() == 0) pending_ = ctx_.takeBuffer();
  pending_.insert(pending_.end(), data.begin(), data.end());
  pumpUp();
}

void TcpRelay::onEnd() {
  hostEnded_ = true;
  pumpUp();
}

void TcpRelay::onSent(size_t bytes) {
  releaseDown(std::min(bytes, heldDown_));
  if (downPaused_ && host_->writable() > 0) {
    downPaused_ = false;
    readDown();
  }
}

void TcpRelay::onGone() {
  // The host reset the connection.
  done_ = true;
  endDown();
  deadline_.cancel();
  if (far_) far_->close();
  ctx_.retire(this);
}

void TcpRelay::evict() { fail("ended to make room", LogLevel::Debug); }

void TcpRelay::resumeDown() {
  if (!budgetPaused_ || done_) return;
  budgetPaused_ = false;
  readDown();
}

void TcpRelay::shutdown() {
  done_ = true;
  deadline_.cancel();
  if (far_) far_->close();
  if (host_) host_->abort();
}

// Host to far side: one write at a time of everything gathered meanwhile;
// the VLESS request goes in front of the first data (or alone, once
// connected, when the host has sent nothing yet).
void TcpRelay::pumpUp() {
  if (!connected_ || writing_ || done_) return;
  inflightHostBytes_ = pending_.size();
  if (vless_ && !headerSent_) {
    headerSent_ = true;
    inflight_ = ctx_.takeBuffer();
    appendVlessRequest(inflight_, outbound_.vless.id, VlessCommand::Tcp, host_->local());
    inflight_.insert(inflight_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  } else if (pending_.empty()) {
    if (hostEnded_ && !upClosed_) {
      upClosed_ = true;
      far_->shutdownSend();
      finishIfDone();
    }
    return;
  } else {
    inflight_.swap(pending_);  // written as gathered, not copied again
  }
  writing_ = true;
  far_->write(inflight_, [self = self()](Status st) {
                      self->writing_ = false;
                      if (self->done_) return;
                      if (!st) return self->fail(st.error().text());
                      self->lastActive_ = std::chrono::steady_clock::now();
                      self->touch();
                      self->host_->consumed(self->inflightHostBytes_);
                      self->release(self->inflightHostBytes_);
                      self->inflightHostBytes_ = 0;
                      self->ctx_.giveBuffer(self->inflight_);
                      if (self->pending_.empty()) self->ctx_.giveBuffer(self->pending_);
                      self->pumpUp();
                    });
}

void TcpRelay::waitDown() {
  if (waiting_ || done_ || farEnded_) return;
  waiting_ = true;
  if (batching_) {
    waitTick_ = ctx_.batching.tick();
    if (!batchListed_) {
      batchListed_ = true;
      ctx_.batching.watch(self());
    }
  }
  far_->waitReadable([self = self()](Status st) {
    self->waiting_ = false;
    if (self->done_) return;
    if (!st) return self->fail(st.error().text());
    self->readDown();
  });
}

// A wait for a batch that has lasted a whole tick ends at any byte: the far
// side paused, and what it sent last goes on at once.
bool TcpRelay::batchOverdue(uint64_t tick) {
  if (done_ || !batching_ || !waiting_) {
    batchListed_ = false;
    return false;
  }
  if (tick < waitTick_ + 2) return true;
  batching_ = false;
  batchListed_ = false;
  far_->setReadBatch(0);
  return false;
}

// Far side to host: reads only as much as the host's side has room for, so
// a slow host closes the window toward the far side, and only as much as
// the budget toward all hosts allows this relay.
void TcpRelay::readDown() {
  while (!done_ && !farEnded_) {
    size_t room = std::min({host_->writable(), Context::kScratch, size_t(0xffff)});
    if (room == 0) {
      downPaused_ = true;
      return;
    }
    room = std::min(room, ctx_.down.allowance(heldDown_));
    if (room == 0) {
      budgetPaused_ = true;
      ctx_.down.wait(weak_from_this());
      ctx_.logOnce(Context::Limit::QueuedDown,
                   "tcp: " + std::to_string(ctx_.down.budget() >> 20) +
                       " MiB toward the hosts waiting for them to read; far sides of relays over their share wait");
      return;
    }
    ReadResult r = far_->readSome({ctx_.scratch.get(), room});
    if (r.kind == ReadResult::Kind::Blocked) return waitDown();
    if (r.kind == ReadResult::Kind::End) {
      // A VLESS server that could not reach the destination closes the
      // stream without answering: the host sees that as a reset.
      if (vless_ && !vision_ && !response_.done()) return fail("closed by the server before answering");
      farEnded_ = true;
      host_->shutdownWrite();
      return finishIfDone();
    }
    if (r.kind == ReadResult::Kind::Failed) return fail(r.error);
    downBytes_ += r.bytes;
    if (!batching_ && r.bytes >= kBatchingRead && downBytes_ >= kBatchingAfter) {
      // A far stream that cannot read in batches is asked again only now
      // and then: its receive buffer may have grown since.
      if (batchRetryIn_ > 0) --batchRetryIn_;
      else if (far_->setReadBatch(kReadBatch)) batching_ = true;
      else batchRetryIn_ = kBatchRetry;
    }
    std::span<const uint8_t> data(ctx_.scratch.get(), r.bytes);
    if (vless_ && !vision_ && !response_.done()) {
      auto header = response_.feed(data);
      if (!header) return fail(header.error().text());
      data = data.subspan(*header);
    }
    if (!data.empty() && host_->write(data) != data.size()) return fail("host send buffer");
    holdDown(data.size());
    lastActive_ = std::chrono::steady_clock::now();
    if (!data.empty()) answered();  // the destination's bytes, not a server's bare response header
    touch();
  }
}

void TcpRelay::finishIfDone() {
  if (done_ || !upClosed_ || !farEnded_) return;
  done_ = true;
  endDown();
  deadline_.cancel();
  far_->close();
  host_->close();
  ctx_.retire(this);
}

void TcpRelay::fail(const std::string& why, LogLevel level) {
  if (done_) return;
  done_ = true;
  endDown();
  ctx_.log(level, "tcp " + host_->remote().str() + " -> " + host_->local().str() + ": " + why);
  deadline_.cancel();
  if (far_) far_->close();
  host_->abort();
  ctx_.retire(this);
}

}  // namespace orlinq::proxy
