/*
 * Carries one UDP flow between the host and its destination, over a connected socket or inside a
 * stream to a VLESS server. open() picks the path and sends or queues the first datagram; later
 * ones arrive through onDatagram(). On the stream path they gather in pending_ until pumpVless()
 * writes them, one write at a time. Each path reads until nothing is left, then waits for readable
 * again. Failures and timeouts lead to end(), which sets done_; pending handlers check that flag
 * before they touch the flow.
 */
#include "proxy/datapath/udp_relay.h"

#include "proxy/stream/far_streams.h"
#include "proxy/vision/vision_stream.h"

namespace orlinq::proxy {

void UdpRelay::start(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow,
                     const OutboundPlan& outbound, std::span<const uint8_t> first) {
  const IPAddr source = flow->remote().addr;
  auto relay = std::make_shared<UdpRelay>(ctx, std::move(flow), outbound);
  // Adopted before open(), because open() may already fail, and end() then retires the relay from
  // the context.
  ctx.adopt(relay, ctx.udpRelays, source);
  relay->open(first);
}

// The idle limit is fixed here by destination port: a flow to port 53 gets the shorter DNS limit.
// Activity counts from construction, so a flow that never gets an answer still runs out.
UdpRelay::UdpRelay(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow,
                   const OutboundPlan& outbound)
    : ctx_(ctx), flow_(std::move(flow)), outbound_(outbound),
      vless_(outbound.kind == OutboundPlan::Kind::Vless), direct_(ctx.io),
      idle_(ctx.io), lastActive_(std::chrono::steady_clock::now()), opened_(lastActive_),
      idleLimit_(flow_->local().port == 53 ? ctx.limits.dnsIdle : ctx.limits.udpIdle) {
  flow_->setEvents(this);
  ctx_.log(LogLevel::Debug, "udp " + flow_->remote().str() + " -> " + flow_->local().str() +
                                " via " + outbound.tag);
  const TunPlan* tun = ctx.plan.tun ? &*ctx.plan.tun : nullptr;
  if (tun && tun->sniff && tun->sniffQuic) quic_ = std::make_unique<QuicSniffer>();
}

// As for TCP, the name is only reported: the flow keeps the address it was
// sent to. A ClientHello may span the flow's first few datagrams.
void UdpRelay::sniff(std::span<const uint8_t> data) {
  Sniffed s = quic_->feed(data);
  if (s.state == Sniffed::State::Found)
    ctx_.log(LogLevel::Debug, "udp " + flow_->local().str() + " is for " + s.name);
  // Once the sniffer is gone, later datagrams skip this step; the datagram limit ends it for flows
  // that never give a clear answer.
  if (s.state != Sniffed::State::NeedMore || ++sniffedDatagrams_ >= kSniffDatagrams) quic_.reset();
}

void UdpRelay::open(std::span<const uint8_t> first) {
  if (quic_) sniff(first);
  // Under VLESS the far stream goes to the server, and the flow's own destination travels inside
  // the request or the XUDP frames.
  netstack::Endpoint target = vless_ ? netstack::Endpoint{outbound_.vless.address, outbound_.vless.port}
                                     : flow_->local();
  asio::error_code ec;
  if (vless_ && outbound_.vless.flow == Flow::Vision) {
    if (xudp::refusedUnderVision(flow_->local())) return end("UDP to port 443 is not carried under the Vision flow");
    std::vector<uint8_t> request;
    appendVlessMuxRequest(request, outbound_.vless.id, Flow::Vision);
    stream_ = std::make_shared<VisionStream>(openFarStream(ctx_, outbound_, target), outbound_.vless.id,
                                             std::move(request));
    xudp_.emplace(flow_->local(), xudp::Client::randomId());
    // Here pending_ holds only XUDP frames, since VisionStream was given the request. In the plain
    // VLESS branch the request must be the first thing in pending_.
    xudp_->appendDatagram(pending_, first);
  } else if (vless_) {
    appendVlessRequest(pending_, outbound_.vless.id, VlessCommand::Udp, flow_->local());
    appendUdpFrame(pending_, first);
    stream_ = openFarStream(ctx_, outbound_, target);
    // The request and the datagrams so far go as early data when they fit.
    stream_->setEarlyData([this](size_t max) {
      // All or nothing: when pending_ exceeds max it stays whole, and pumpVless() sends it after
      // the handshake. Swapping it out keeps early data from being sent a second time.
      std::vector<uint8_t> out;
      if (pending_.size() <= max) out.swap(pending_);
      return out;
    });
  }
  if (vless_) {
    stream_->start([self = self()](Status st) {
      if (self->done_) return;
      if (!st) {
        self->ctx_.log(LogLevel::Warning, "udp " + self->flow_->local().str() + ": " + st.error().text());
        return self->end(st.error().text());
      }
      // Set before pumpVless(), which does nothing until the stream is connected.
      self->connected_ = true;
      self->pumpVless();
      self->waitVless();
    });
  } else {
    auto endpoint = toAsio<asio::ip::udp>(target);
    direct_.open(endpoint.protocol(), ec);
    if (ec) return end("open socket: " + ec.message());
    // Done before connect(), which already picks the socket's route and local address.
    if (ctx_.bind) {
      if (auto st = ctx_.bind(static_cast<NativeSocket>(direct_.native_handle()), target.addr); !st)
        return end(st.error().text());
    }
    direct_.connect(endpoint, ec);
    if (ec) return end("connect: " + ec.message());
    // readDirect() relies on this: its loop ends when the socket reports would_block, and a
    // blocking socket would stall the whole loop there.
    direct_.non_blocking(true, ec);
    sendDirect(first);
    waitDirect();
  }
  armIdle();
}

void UdpRelay::onDatagram(std::span<const uint8_t> data) {
  lastActive_ = std::chrono::steady_clock::now();
  touch();
  if (quic_) sniff(data);
  if (vless_) {
    sendVless(data);
  } else {
    sendDirect(data);
  }
}

void UdpRelay::sendDirect(std::span<const uint8_t> data) {
  asio::error_code ec;
  direct_.send(asio::buffer(data.data(), data.size()), 0, ec);
  // A datagram the socket cannot take now is dropped, as the network would.
}

// The handler keeps the relay alive while it waits. Closing the socket in shutdown() completes the
// wait, and the handler then returns at done_.
void UdpRelay::waitDirect() {
  direct_.async_wait(asio::socket_base::wait_read, [self = self()](const asio::error_code& ec) {
    if (self->done_) return;
    if (ec) return self->end("wait: " + ec.message());
    self->readDirect();
  });
}

void UdpRelay::readDirect() {
  for (;;) {
    asio::error_code ec;
    size_t n = direct_.receive(asio::buffer(ctx_.scratch.get(), Context::kScratch), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      // An ICMP error for an earlier datagram; the flow goes on.
      if (ec == asio::error::connection_refused) continue;
      return end("receive: " + ec.message());
    }
    lastActive_ = std::chrono::steady_clock::now();
    answered();
    touch();
    flow_->send({ctx_.scratch.get(), n});
  }
  waitDirect();
}

void UdpRelay::sendVless(std::span<const uint8_t> data) {
  // This bounds what gathers while the stream is still opening or a write is slow. A datagram that
  // does not fit is dropped whole, so the framing stays intact.
  if (pending_.size() + data.size() > kPendingLimit) return;
  if (xudp_) xudp_->appendDatagram(pending_, data);
  else appendUdpFrame(pending_, data);
  pumpVless();
}

void UdpRelay::pumpVless() {
  if (!connected_ || writing_ || done_ || pending_.empty()) return;
  // The stream reads inflight_ until the write completes, so new datagrams go into the other
  // buffer and leave together in the next write.
  inflight_.swap(pending_);
  pending_.clear();
  writing_ = true;
  stream_->write(inflight_, [self = self()](Status st) {
                      self->writing_ = false;
                      if (self->done_) return;
                      if (!st) return self->end(st.error().text());
                      self->inflight_.clear();
                      self->pumpVless();
                    });
}

void UdpRelay::waitVless() {
  stream_->waitReadable([self = self()](Status st) {
    if (self->done_) return;
    if (!st) return self->end(st.error().text());
    self->readVless();
  });
}

void UdpRelay::readVless() {
  for (;;) {
    ReadResult r = stream_->readSome({ctx_.scratch.get(), Context::kScratch});
    if (r.kind == ReadResult::Kind::Blocked) break;
    if (r.kind == ReadResult::Kind::End) return end("closed by the server");
    if (r.kind == ReadResult::Kind::Failed) return end(r.error);
    lastActive_ = std::chrono::steady_clock::now();
    answered();
    touch();
    std::span<const uint8_t> data(ctx_.scratch.get(), r.bytes);
    if (xudp_) {
      // VisionStream has taken the response header and the padding off.
      Status st = xudp_->feed(data, [this](std::span<const uint8_t> d) { flow_->send(d); });
      if (!st) return end(st.error().text());
      continue;
    }
    // One read may hold the response header and the first frames together: if feed() takes 2 of 50
    // bytes, the other 48 go on to frames_.
    if (!response_.done()) {
      auto header = response_.feed(data);
      if (!header) return end(header.error().text());
      data = data.subspan(*header);
    }
    frames_.feed(data, [this](std::span<const uint8_t> d) { flow_->send(d); });
  }
  waitVless();
}

// Activity does not move the timer; the handler compares times when it fires and arms it again if
// nothing is due. With 15 s to open and 2 minutes idle, a VLESS flow first wakes at 15 s. If it
// connected at 1 s and last moved bytes at 5 s, the next wake is at 125 s.
void UdpRelay::armIdle() {
  auto due = lastActive_ + idleLimit_;
  const bool opening = vless_ && !connected_;
  if (opening) due = std::min(due, opened_ + ctx_.limits.open);
  idle_.expires_at(due);
  // This handler holds the relay strongly, so shutdown() has to cancel the timer or an ended relay
  // would stay until it fires.
  idle_.async_wait([self = self()](const asio::error_code& ec) {
    if (ec || self->done_) return;
    const auto now = std::chrono::steady_clock::now();
    if (self->vless_ && !self->connected_ && now >= self->opened_ + self->ctx_.limits.open) {
      self->ctx_.log(LogLevel::Warning, "udp " + self->flow_->local().str() + ": not open after " +
                                            std::to_string(self->ctx_.limits.open.count()) + " ms");
      return self->end("not open in time");
    }
    if (now >= self->lastActive_ + self->idleLimit_) return self->end("idle");
    self->armIdle();
  });
}

// The flow's next datagram opens it again.
void UdpRelay::evict() { end("ended to make room"); }

void UdpRelay::shutdown() {
  // Set first, so that handlers completed by the closes and the cancel below find the relay done.
  // The flow itself is left in place here; end() drops it.
  done_ = true;
  asio::error_code ignored;
  direct_.close(ignored);
  if (stream_) stream_->close();
  idle_.cancel();
}

void UdpRelay::end(const std::string& why) {
  // Several handlers can fail one after another; only the first gets past this, so the relay is
  // retired once. The log line comes before flow_.reset() because it reads the flow's addresses.
  if (done_) return;
  ctx_.log(LogLevel::Debug, "udp " + flow_->remote().str() + " -> " + flow_->local().str() + ": " + why);
  shutdown();
  // The flow goes now, not when the last pending operation lets go of the
  // relay: its next datagram opens a new one instead of reaching this.
  flow_.reset();
  ctx_.retire(this);
}

}  // namespace orlinq::proxy
