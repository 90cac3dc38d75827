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
#include <vector>

#include "awg/bind.h"
#include "awg/tun.h"

namespace orlinq::awg::testing {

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
};

class FakeTun final : public TunDevice {
 public:
  Queue toDevice, fromDevice;  // the test's ends
  bool closedByDevice = false;

  Result<std::size_t> read(std::span<Packet> packets) override {
    auto b = toDevice.pop();
    if (!b) return Error("closed");
    std::memcpy(packets[0].data, b->data(), b->size());
    packets[0].size = b->size();
    return std::size_t(1);
  }
  Status write(std::span<const Packet> packets) override {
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

// A wire joining fake binds by port, recording every datagram sent.
class FakeNet {
 public:
  struct Sent {
    std::uint16_t from, to;
    Bytes data;
  };
  class Port;

  std::unique_ptr<Bind> bind();
  std::vector<Sent> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  friend class Port;
  std::mutex mu_;
  std::map<std::uint16_t, Port*> ports_;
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
    auto b = inbox_.pop();
    if (!b) return Error("closed");
    // The first two bytes carry the sender's port.
    batch[0].endpoint = Endpoint{IpAddress{false, {127, 0, 0, 1}, 0},
                                 std::uint16_t((*b)[0] << 8 | (*b)[1])};
    std::memcpy(batch[0].data, b->data() + 2, b->size() - 2);
    batch[0].size = b->size() - 2;
    return std::size_t(1);
  }
  Status send(std::span<const Datagram> batch) override {
    std::lock_guard l(net_.mu_);
    for (const auto& d : batch) {
      net_.sent_.push_back({port_, d.endpoint.port, Bytes(d.data, d.data + d.size)});
      auto it = net_.ports_.find(d.endpoint.port);
      if (it == net_.ports_.end()) continue;
      Bytes b{std::uint8_t(port_ >> 8), std::uint8_t(port_)};
      b.insert(b.end(), d.data, d.data + d.size);
      it->second->inbox_.push(std::move(b));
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
};

inline std::unique_ptr<Bind> FakeNet::bind() { return std::make_unique<Port>(*this); }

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

}  // namespace orlinq::awg::testing
