// A packet exchange for host tests that carries nothing: reads wait until it
// is closed, writes are dropped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "tun/tun.h"

namespace orlinq::proxy::testutil {

class IdleDevice final : public tun::Device {
 public:
  explicit IdleDevice(std::string name = "fake") : name_(std::move(name)) {}

  Result<std::size_t> read(std::span<tun::Packet>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
    return Error("device closed");
  }
  Status write(std::span<const tun::Packet>) override { return {}; }
  int mtu() const override { return 1400; }
  Result<std::string> name() const override { return name_; }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace orlinq::proxy::testutil
