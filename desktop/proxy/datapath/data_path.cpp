#include "proxy/datapath/data_path.h"

#include <future>

#include "proxy/datapath/tcp_relay.h"
#include "proxy/datapath/udp_relay.h"
#include "proxy/stream/far_streams.h"

namespace orlinq::proxy {

// Packets read from the device in one call, each into a buffer of the
// stack's, which the stack takes whole: a large segment is not copied again.
// A TCP super-packet the device splits goes into the slots after its own.
struct DataPath::Batch {
  static constexpr size_t kPackets = 16;
  netstack::InputBufferPtr buffers[kPackets];
  tun::Packet packets[kPackets];
  size_t count = 0;
  Batch() {
    for (size_t i = 0; i < kPackets; ++i) {
      buffers[i] = netstack::newInputBuffer();
      packets[i] = {netstack::inputBytes(*buffers[i]), 0, netstack::kInputBufferSize};
    }
  }
};

Result<std::unique_ptr<DataPath>> DataPath::start(const Plan& plan, tun::Device& device,
                                                  SocketBinder bind, Limits limits) {
  if (plan.outbounds.empty()) return Error("data path: no outbound");
  std::unique_ptr<DataPath> dp(new DataPath(plan, device, std::move(bind), limits));
  if (auto st = makeTlsClients(dp->ctx_); !st) return st.error().wrap("data path");
  uint16_t mtu = static_cast<uint16_t>(plan.tun ? plan.tun->mtu : device.mtu());
  auto stack = netstack::Stack::create(
      mtu, *dp, [p = dp.get()](std::span<const uint8_t> packet, netstack::OutputOffload offload) {
        p->queueOut(packet, offload);
      });
  if (!stack) return stack.error().wrap("data path");
  dp->stack_ = std::move(*stack);
  if (plan.tun) {
    std::vector<IPAddr> own;
    for (const IPPrefix& a : plan.tun->addresses) own.push_back(a.addr);
    dp->stack_->setOwnAddresses(std::move(own));
  }
  // The stack takes the host's large TCP segments whole: one segment and
  // one acknowledgement for up to 64 KiB instead of one per MTU. Toward the
  // host, TCP sums are left to the device, and segments of up to 64 KiB go
  // to a device that splits them.
  (void)device.keepLargeSegments();
  dp->stack_->setOffload(device.completesTcpSegments());
  dp->stack_->setLargeSegments(true);
  dp->runTimers();
  dp->loop_ = std::thread([p = dp.get()] {
    auto work = asio::make_work_guard(p->io_);
    p->io_.run();
  });
  dp->reader_ = std::thread([p = dp.get()] { p->readDevice(); });
  return dp;
}

size_t DataPath::peakHeldDown() {
  std::promise<size_t> peak;
  asio::post(io_, [&] { peak.set_value(ctx_.down.peak()); });
  return peak.get_future().get();
}

DataPath::DataPath(const Plan& plan, tun::Device& device, SocketBinder bind, Limits limits)
    : plan_(plan), device_(device), ctx_(io_, plan_, std::move(bind), limits), timer_(io_),
      ackTimer_(io_) {}

DataPath::~DataPath() {
  stopping_ = true;
  device_.close();
  {
    std::lock_guard lock(readMu_);
    readCv_.notify_all();
  }
  if (reader_.joinable()) reader_.join();
  // Every relay ends on the loop, where the stack lives.
  if (loop_.joinable()) {
    asio::post(io_, [this] {
      auto relays = std::move(ctx_.relays);
      for (auto& [_, relay] : relays) relay->shutdown();
      relays.clear();
      timer_.cancel();
      ackTimer_.cancel();
      ctx_.batching.stop();
      io_.stop();
    });
    loop_.join();
  }
  // Handlers that never ran hold the last relays, and a relay going
  // touches the stack: they all run before it goes. Every socket is closed
  // and every timer cancelled by now, so what is left ends on its own; but
  // on Windows an operation cancelled by closing its socket completes
  // through the completion port some time after the close, so polling what
  // is ready is not enough: the loop runs until no operation is left.
  io_.restart();
  io_.run();
  ctx_.relays.clear();
  // The stack resets what it still holds as it goes, and those resets come
  // back through queueOut(): it goes while the output queue still exists.
  stack_.reset();
}

// Ends the least recently active relay when one more from `source` would
// pass a cap: a flood of new connections or flows cannot take descriptors
// without bound, and one that stays active keeps its relay.
void DataPath::makeRoom(RelayTable& table, const IPAddr& source, bool tcp) {
  const Limits& l = ctx_.limits;
  const size_t total = tcp ? l.tcpRelays : l.udpRelays;
  const size_t perSource = tcp ? l.tcpRelaysPerSource : l.udpRelaysPerSource;
  Relay* victim = table.victimFor(source, total, perSource);
  if (!victim) return;
  const bool all = table.size() >= total;
  using L = Context::Limit;
  ctx_.logOnce(tcp ? (all ? L::TcpRelays : L::TcpRelaysPerSource) : (all ? L::UdpRelays : L::UdpRelaysPerSource),
               std::string(tcp ? "tcp: " : "udp: ") +
                   (all ? std::to_string(total) + " at once"
                        : std::to_string(perSource) + " from " + source.str()) +
                   "; the least recently active end to make room");
  victim->evict();
}

void DataPath::onTcp(std::unique_ptr<netstack::TcpConnection> connection) {
  makeRoom(ctx_.tcpRelays, connection->remote().addr, true);
  const OutboundPlan& out = ctx_.route(connection->local().addr);
  TcpRelay::start(ctx_, std::move(connection), out);
}

bool DataPath::newUdpAllowed(const IPAddr& source) {
  const auto now = std::chrono::steady_clock::now();
  if (now - udpSecond_ >= std::chrono::seconds(1)) {
    udpSecond_ = now;
    udpNew_.clear();
  }
  const IPAddr s = source.unmap();
  size_t& n = udpNew_[std::string(reinterpret_cast<const char*>(s.bytes()), s.size())];
  if (n < ctx_.limits.udpNewPerSecond) {
    ++n;
    return true;
  }
  ctx_.logOnce(Context::Limit::UdpNew, "udp: " + std::to_string(ctx_.limits.udpNewPerSecond) +
                                           " new flows a second from " + source.str() +
                                           "; the datagrams of more are dropped");
  return false;
}

void DataPath::onUdp(std::unique_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> first) {
  if (!newUdpAllowed(flow->remote().addr)) return;  // the flow goes, and its datagram
  makeRoom(ctx_.udpRelays, flow->remote().addr, false);
  const OutboundPlan& out = ctx_.route(flow->local().addr);
  UdpRelay::start(ctx_, std::move(flow), out, first);
}

void DataPath::readDevice() {
  while (!stopping_) {
    std::unique_ptr<Batch> batch;
    {
      std::unique_lock lock(readMu_);
      readCv_.wait(lock, [this] { return inFlight_ < kInFlight || stopping_; });
      if (stopping_) return;
      ++inFlight_;
      if (!spare_.empty()) {
        batch = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!batch) batch = std::make_unique<Batch>();
    auto n = device_.read(batch->packets);
    if (!n) return;  // closed
    batch->count = *n;
    asio::post(io_, [this, b = std::move(batch)]() mutable { deliver(std::move(b)); });
  }
}

void DataPath::deliver(std::unique_ptr<Batch> batch) {
  for (size_t i = 0; i < batch->count; ++i) {
    stack_->inputHeld(std::move(batch->buffers[i]), batch->packets[i].size,
                      batch->packets[i].checksumLeftToOffload);
    batch->buffers[i] = stack_->inputBuffer();
    batch->packets[i].data = netstack::inputBytes(*batch->buffers[i]);
  }
  // The host's data is acknowledged by the window updates its consumption
  // sends (every half window), or else a moment later: an acknowledgement
  // per segment costs the host a packet to take in for each 64 KiB.
  if (!ackArmed_) {
    ackArmed_ = true;
    ackTimer_.expires_after(kAckDelay);
    ackTimer_.async_wait([this](const asio::error_code& ec) {
      ackArmed_ = false;
      if (ec) return;
      stack_->flushAcks();
      flushOut();
    });
  }
  flushOut();
  {
    std::lock_guard lock(readMu_);
    --inFlight_;
    spare_.push_back(std::move(batch));
  }
  readCv_.notify_one();
}

void DataPath::queueOut(std::span<const uint8_t> packet, netstack::OutputOffload offload) {
  outPackets_.push_back({outBytes_.size(), packet.size(), offload});
  outBytes_.insert(outBytes_.end(), packet.begin(), packet.end());
  if (!flushQueued_) {
    flushQueued_ = true;
    asio::post(io_, [this] { flushOut(); });
  }
}

void DataPath::flushOut() {
  flushQueued_ = false;
  if (outPackets_.empty()) return;
  std::vector<tun::Packet> packets;
  packets.reserve(outPackets_.size());
  for (auto [offset, size, offload] : outPackets_)
    packets.push_back({outBytes_.data() + offset, size, size, offload.tcpChecksumLeft, offload.segmentSize});
  (void)device_.write(packets);  // a packet the host refuses is lost, as on a wire
  outPackets_.clear();
  outBytes_.clear();
  if (outBytes_.capacity() > (4u << 20)) std::vector<uint8_t>().swap(outBytes_);
}

void DataPath::runTimers() {
  auto next = stack_->runTimers();
  timer_.expires_after(std::max(next, std::chrono::milliseconds(10)));
  // A wait that had already ended when the timer was cancelled at stop
  // still succeeds: it must not start another, or the final run of the
  // loop would never end.
  timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec && !stopping_) runTimers();
  });
}

}  // namespace orlinq::proxy
