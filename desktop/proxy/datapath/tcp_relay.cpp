#include "proxy/datapath/tcp_relay.h"

#include <algorithm>

#include "proxy/sniff.h"

namespace orlinq::proxy {

void TcpRelay::start(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
                     const OutboundPlan& outbound) {
  auto relay = std::make_shared<TcpRelay>(ctx, std::move(connection), outbound);
  ctx.adopt(relay);
  relay->connect();
}

TcpRelay::TcpRelay(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
                   const OutboundPlan& outbound)
    : ctx_(ctx), host_(std::move(connection)), outbound_(outbound), far_(ctx.io),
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
}

void TcpRelay::connect() {
  netstack::Endpoint target = vless_ ? netstack::Endpoint{outbound_.vless.address, outbound_.vless.port}
                                     : host_->local();
  auto endpoint = toAsio<asio::ip::tcp>(target);
  asio::error_code ec;
  far_.open(endpoint.protocol(), ec);
  if (ec) return fail("open socket: " + ec.message());
  if (ctx_.bind) {
    if (auto st = ctx_.bind(static_cast<NativeSocket>(far_.native_handle()), target.addr); !st)
      return fail(st.error().text());
  }
  far_.set_option(asio::ip::tcp::no_delay(true), ec);
  far_.async_connect(endpoint, [self = self()](const asio::error_code& ec) {
    if (self->done_) return;
    if (ec) return self->fail("connect: " + ec.message());
    self->connected_ = true;
    asio::error_code ignored;
    self->far_.non_blocking(true, ignored);
    self->pumpUp();
    self->waitDown();
  });
}

void TcpRelay::onData(std::span<const uint8_t> data) {
  if (sniffing_) sniff(data);
  pending_.insert(pending_.end(), data.begin(), data.end());
  pumpUp();
}

void TcpRelay::onEnd() {
  hostEnded_ = true;
  pumpUp();
}

void TcpRelay::onSent(size_t) {
  if (downPaused_ && host_->writable() > 0) {
    downPaused_ = false;
    readDown();
  }
}

void TcpRelay::onGone() {
  // The host reset the connection.
  done_ = true;
  asio::error_code ignored;
  far_.close(ignored);
  ctx_.retire(this);
}

void TcpRelay::shutdown() {
  done_ = true;
  asio::error_code ignored;
  far_.close(ignored);
  if (host_) host_->abort();
}

// Host to far side: one write at a time of everything gathered meanwhile;
// the VLESS request goes in front of the first data (or alone, once
// connected, when the host has sent nothing yet).
void TcpRelay::pumpUp() {
  if (!connected_ || writing_ || done_) return;
  if (vless_ && !headerSent_) {
    headerSent_ = true;
    inflight_.clear();
    appendVlessRequest(inflight_, outbound_.vless.id, VlessCommand::Tcp, host_->local());
  } else if (pending_.empty()) {
    if (hostEnded_ && !upClosed_) {
      upClosed_ = true;
      asio::error_code ignored;
      far_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      finishIfDone();
    }
    return;
  } else {
    inflight_.clear();
  }
  inflightHostBytes_ = pending_.size();
  inflight_.insert(inflight_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  writing_ = true;
  asio::async_write(far_, asio::buffer(inflight_),
                    [self = self()](const asio::error_code& ec, size_t) {
                      self->writing_ = false;
                      if (self->done_) return;
                      if (ec) return self->fail("write: " + ec.message());
                      self->host_->consumed(self->inflightHostBytes_);
                      self->inflightHostBytes_ = 0;
                      if (self->inflight_.capacity() > 64 * 1024) {
                        std::vector<uint8_t>().swap(self->inflight_);
                      }
                      self->pumpUp();
                    });
}

void TcpRelay::waitDown() {
  if (waiting_ || done_ || farEnded_) return;
  waiting_ = true;
  far_.async_wait(asio::socket_base::wait_read, [self = self()](const asio::error_code& ec) {
    self->waiting_ = false;
    if (self->done_) return;
    if (ec) return self->fail("wait: " + ec.message());
    self->readDown();
  });
}

// Far side to host: reads only as much as the host's side has room for, so
// a slow host closes the window toward the far side.
void TcpRelay::readDown() {
  while (!done_ && !farEnded_) {
    size_t room = std::min({host_->writable(), Context::kScratch, size_t(0xffff)});
    if (room == 0) {
      downPaused_ = true;
      return;
    }
    asio::error_code ec;
    size_t n = far_.read_some(asio::buffer(ctx_.scratch.get(), room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitDown();
    if (ec == asio::error::eof) {
      // A VLESS server that could not reach the destination closes the
      // stream without answering: the host sees that as a reset.
      if (vless_ && !response_.done()) return fail("closed by the server before answering");
      farEnded_ = true;
      host_->shutdownWrite();
      return finishIfDone();
    }
    if (ec) return fail("read: " + ec.message());
    std::span<const uint8_t> data(ctx_.scratch.get(), n);
    if (vless_ && !response_.done()) {
      auto header = response_.feed(data);
      if (!header) return fail(header.error().text());
      data = data.subspan(*header);
    }
    if (!data.empty() && host_->write(data) != data.size()) return fail("host send buffer");
  }
}

void TcpRelay::finishIfDone() {
  if (done_ || !upClosed_ || !farEnded_) return;
  done_ = true;
  asio::error_code ignored;
  far_.close(ignored);
  host_->close();
  ctx_.retire(this);
}

void TcpRelay::fail(const std::string& why) {
  if (done_) return;
  done_ = true;
  ctx_.log(LogLevel::Info, "tcp " + host_->remote().str() + " -> " + host_->local().str() + ": " + why);
  asio::error_code ignored;
  far_.close(ignored);
  host_->abort();
  ctx_.retire(this);
}

}  // namespace orlinq::proxy
