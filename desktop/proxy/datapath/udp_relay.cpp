#include "proxy/datapath/udp_relay.h"

namespace orlinq::proxy {

void UdpRelay::start(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow,
                     const OutboundPlan& outbound, std::span<const uint8_t> first) {
  auto relay = std::make_shared<UdpRelay>(ctx, std::move(flow), outbound);
  ctx.adopt(relay);
  relay->open(first);
}

UdpRelay::UdpRelay(Context& ctx, std::unique_ptr<netstack::UdpFlow> flow,
                   const OutboundPlan& outbound)
    : ctx_(ctx), flow_(std::move(flow)), outbound_(outbound),
      vless_(outbound.kind == OutboundPlan::Kind::Vless), direct_(ctx.io), stream_(ctx.io),
      idle_(ctx.io), lastActive_(std::chrono::steady_clock::now()),
      idleLimit_(flow_->local().port == 53 ? kDnsIdle : kIdle) {
  flow_->setEvents(this);
  ctx_.log(LogLevel::Debug, "udp " + flow_->remote().str() + " -> " + flow_->local().str() +
                                " via " + outbound.tag);
}

void UdpRelay::open(std::span<const uint8_t> first) {
  netstack::Endpoint target = vless_ ? netstack::Endpoint{outbound_.vless.address, outbound_.vless.port}
                                     : flow_->local();
  asio::error_code ec;
  if (vless_) {
    auto endpoint = toAsio<asio::ip::tcp>(target);
    stream_.open(endpoint.protocol(), ec);
    if (ec) return end("open socket: " + ec.message());
    if (ctx_.bind) {
      if (auto st = ctx_.bind(static_cast<NativeSocket>(stream_.native_handle()), target.addr); !st)
        return end(st.error().text());
    }
    stream_.set_option(asio::ip::tcp::no_delay(true), ec);
    appendVlessRequest(pending_, outbound_.vless.id, VlessCommand::Udp, flow_->local());
    appendUdpFrame(pending_, first);
    stream_.async_connect(endpoint, [self = self()](const asio::error_code& ec) {
      if (self->done_) return;
      if (ec) return self->end("connect: " + ec.message());
      self->connected_ = true;
      asio::error_code ignored;
      self->stream_.non_blocking(true, ignored);
      self->pumpVless();
      self->waitVless();
    });
  } else {
    auto endpoint = toAsio<asio::ip::udp>(target);
    direct_.open(endpoint.protocol(), ec);
    if (ec) return end("open socket: " + ec.message());
    if (ctx_.bind) {
      if (auto st = ctx_.bind(static_cast<NativeSocket>(direct_.native_handle()), target.addr); !st)
        return end(st.error().text());
    }
    direct_.connect(endpoint, ec);
    if (ec) return end("connect: " + ec.message());
    direct_.non_blocking(true, ec);
    sendDirect(first);
    waitDirect();
  }
  armIdle();
}

void UdpRelay::onDatagram(std::span<const uint8_t> data) {
  lastActive_ = std::chrono::steady_clock::now();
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
    flow_->send({ctx_.scratch.get(), n});
  }
  waitDirect();
}

void UdpRelay::sendVless(std::span<const uint8_t> data) {
  if (pending_.size() + data.size() > kPendingLimit) return;
  appendUdpFrame(pending_, data);
  pumpVless();
}

void UdpRelay::pumpVless() {
  if (!connected_ || writing_ || done_ || pending_.empty()) return;
  inflight_.swap(pending_);
  pending_.clear();
  writing_ = true;
  asio::async_write(stream_, asio::buffer(inflight_),
                    [self = self()](const asio::error_code& ec, size_t) {
                      self->writing_ = false;
                      if (self->done_) return;
                      if (ec) return self->end("write: " + ec.message());
                      self->inflight_.clear();
                      self->pumpVless();
                    });
}

void UdpRelay::waitVless() {
  stream_.async_wait(asio::socket_base::wait_read, [self = self()](const asio::error_code& ec) {
    if (self->done_) return;
    if (ec) return self->end("wait: " + ec.message());
    self->readVless();
  });
}

void UdpRelay::readVless() {
  for (;;) {
    asio::error_code ec;
    size_t n = stream_.read_some(asio::buffer(ctx_.scratch.get(), Context::kScratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec == asio::error::eof) return end("closed by the server");
    if (ec) return end("read: " + ec.message());
    lastActive_ = std::chrono::steady_clock::now();
    std::span<const uint8_t> data(ctx_.scratch.get(), n);
    if (!response_.done()) {
      auto header = response_.feed(data);
      if (!header) return end(header.error().text());
      data = data.subspan(*header);
    }
    frames_.feed(data, [this](std::span<const uint8_t> d) { flow_->send(d); });
  }
  waitVless();
}

void UdpRelay::armIdle() {
  auto due = lastActive_ + idleLimit_;
  idle_.expires_at(due);
  idle_.async_wait([self = self()](const asio::error_code& ec) {
    if (ec || self->done_) return;
    if (std::chrono::steady_clock::now() >= self->lastActive_ + self->idleLimit_)
      return self->end("idle");
    self->armIdle();
  });
}

void UdpRelay::shutdown() {
  done_ = true;
  asio::error_code ignored;
  direct_.close(ignored);
  stream_.close(ignored);
  idle_.cancel();
}

void UdpRelay::end(const std::string& why) {
  if (done_) return;
  ctx_.log(LogLevel::Debug, "udp " + flow_->remote().str() + " -> " + flow_->local().str() + ": " + why);
  shutdown();
  ctx_.retire(this);
}

}  // namespace orlinq::proxy
