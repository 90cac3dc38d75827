// In-process stand-ins for the TUN device and the socket layer, so two devices
// can talk inside one test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <vector>

#include "awg/conn/bind.h"
#include "tun/tun.h"

namespace orlinq::awg::testutil {

using Bytes = std::vector<std::uint8_t>;

// A blocking queue of byte strings that can be closed.
class Queue {
 public:
  void push(Bytes b) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
  // Adds several items at once, so a reader waiting in popSome takes them together.
  void pushAll(std::vector<Bytes> bs) {
    {
      std::lock_guard l(mu_);
      for (auto& b : bs) items_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
  // Blocks until items arrive, then takes up to `max` of them; empty once closed.
  std::vector<Bytes> popSome(std::size_t max) {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.wait(l, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    std::vector<Bytes> out;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }
  // Nothing left and the reader is back waiting: all earlier items were handled.
  bool idle() {
    std::lock_guard l(mu_);
    return items_.empty() && waiting_ > 0;
  }
  // Takes whatever is there without waiting.
  std::vector<Bytes> drain() {
    std::lock_guard l(mu_);
    std::vector<Bytes> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  // Blocks until an item arrives or the queue is closed (nullopt).
  std::optional<Bytes> pop() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Bytes b = std::move(items_.front());
    items_.pop_front();
    return b;
  }
  // Waits at most `limit` (a safety net for a broken device, not a timing check).
  std::optional<Bytes> popFor(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Bytes b = std::move(items_.front());
    items_.pop_front();
    return b;
  }
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> items_;
  bool closed_ = false;
  int waiting_ = 0;
};

class FakeTun final : public tun::Device {
 public:
  Queue toDevice, fromDevice;  // the test's ends
  bool closedByDevice = false;

  Result<std::size_t> read(std::span<tun::Packet> packets) override {
    auto b = toDevice.pop();
    if (!b) return Error("closed");
    std::memcpy(packets[0].data, b->data(), b->size());
    packets[0].size = b->size();
    return std::size_t(1);
  }
  Status write(std::span<const tun::Packet> packets) override {
    for (const auto& p : packets) fromDevice.push(Bytes(p.data, p.data + p.size));
    return {};
  }
  int mtu() const override { return 1420; }
  Result<std::string> name() const override { return std::string("fake0"); }
  void close() override {
    closedByDevice = true;
    toDevice.close();
  }
};

// A wire joining fake binds on one host (127.0.0.1) by port, recording every
// datagram sent. Datagrams to other addresses are only recorded.
class FakeNet {
 public:
  struct Sent {
    std::uint16_t from, to;
    Bytes data;
    Endpoint dest;
  };
  class Port;

  static constexpr std::array<std::uint8_t, 4> kHost{127, 0, 0, 1};
  static Endpoint at(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    return Endpoint{IpAddress{false, {a[0], a[1], a[2], a[3]}, 0}, port};
  }
  static Endpoint at6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    return Endpoint{IpAddress{true, a, 0}, port};
  }

  std::unique_ptr<Bind> bind();
  std::vector<Sent> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Forgets the datagrams recorded so far.
  void clearSent() {
    std::lock_guard l(mu_);
    sent_.clear();
  }
  // Delivers datagrams to the bind on `port` as if sent from `from`, all in
  // one go (a receive takes up to its batch size of them).
  void inject(std::uint16_t port, const Endpoint& from, std::vector<Bytes> datagrams);
  // Datagrams sent from `port` are recorded but not delivered (or again delivered).
  void divert(std::uint16_t port, bool on) {
    std::lock_guard l(mu_);
    if (on)
      diverted_[port] = true;
    else
      diverted_.erase(port);
  }
  // The bind on `port` handled all it received and waits for more.
  bool idle(std::uint16_t port);

 private:
  friend class Port;
  // A datagram in an inbox: the sender's address (family byte, 16 address
  // bytes) and port, then the data.
  static constexpr std::size_t kFrameHeader = 19;
  static Bytes frame(const Endpoint& from, const Bytes& data) {
    Bytes b(kFrameHeader + data.size());
    b[0] = std::uint8_t(from.addr.v6);
    std::memcpy(&b[1], from.addr.b.data(), 16);
    b[17] = std::uint8_t(from.port >> 8);
    b[18] = std::uint8_t(from.port);
    if (!data.empty()) std::memcpy(&b[kFrameHeader], data.data(), data.size());
    return b;
  }
  static Endpoint sender(const Bytes& frame) {
    Endpoint ep;
    ep.addr.v6 = frame[0] != 0;
    std::memcpy(ep.addr.b.data(), &frame[1], 16);
    ep.port = std::uint16_t(frame[17] << 8 | frame[18]);
    return ep;
  }
  std::mutex mu_;
  std::map<std::uint16_t, Port*> ports_;
  std::map<std::uint16_t, bool> diverted_;
  std::vector<Sent> sent_;
  std::uint16_t next_ = 40000;
};

class FakeNet::Port final : public Bind {
 public:
  explicit Port(FakeNet& net) : net_(net) {}
  ~Port() override { close(); }

  Status open(std::uint16_t port) override {
    std::lock_guard l(net_.mu_);
    if (port == 0) port = net_.next_++;
    if (net_.ports_.count(port)) return Error("port in use");
    net_.ports_[port] = this;
    port_ = port;
    inbox_.reopen();
    return {};
  }
  std::uint16_t port() const override { return port_; }
  Result<std::size_t> receive(std::span<Datagram> batch) override {
    auto items = inbox_.popSome(batch.size());
    if (items.empty()) return Error("closed");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Bytes& b = items[i];
      batch[i].endpoint = FakeNet::sender(b);
      std::memcpy(batch[i].data, b.data() + kFrameHeader, b.size() - kFrameHeader);
      batch[i].size = b.size() - kFrameHeader;
    }
    return items.size();
  }
  Status send(std::span<const Datagram> batch) override {
    std::lock_guard l(net_.mu_);
    for (const auto& d : batch) {
      Bytes data(d.data, d.data + d.size);
      net_.sent_.push_back({port_, d.endpoint.port, data, d.endpoint});
      if (d.endpoint.addr != FakeNet::at(kHost, 0).addr || net_.diverted_.count(port_)) continue;
      auto it = net_.ports_.find(d.endpoint.port);
      if (it == net_.ports_.end()) continue;
      it->second->inbox_.push(FakeNet::frame(FakeNet::at(kHost, port_), data));
    }
    return {};
  }
  void close() override {
    std::lock_guard l(net_.mu_);
    if (port_) net_.ports_.erase(port_);
    port_ = 0;
    inbox_.close();
  }

 private:
  FakeNet& net_;
  Queue inbox_;
  std::uint16_t port_ = 0;
  friend class FakeNet;
};

inline std::unique_ptr<Bind> FakeNet::bind() { return std::make_unique<Port>(*this); }

inline void FakeNet::inject(std::uint16_t port, const Endpoint& from, std::vector<Bytes> datagrams) {
  std::lock_guard l(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  for (auto& d : datagrams) d = frame(from, d);
  it->second->inbox_.pushAll(std::move(datagrams));
}

inline bool FakeNet::idle(std::uint16_t port) {
  std::lock_guard l(mu_);
  auto it = ports_.find(port);
  return it != ports_.end() && it->second->inbox_.idle();
}

// A minimal IPv4 packet from src to dst with the given payload.
inline Bytes ipv4Packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                        const Bytes& payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

}  // namespace orlinq::awg::testutil
