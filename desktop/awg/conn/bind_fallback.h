// A socket layer that opens its preferred implementation and, when that
// fails, a fallback one; calls then go to whichever opened.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "awg/conn/bind.h"

namespace orlinq::awg {

class FallbackBind final : public Bind {
 public:
  FallbackBind(std::unique_ptr<Bind> preferred, std::unique_ptr<Bind> fallback)
      : preferred_(std::move(preferred)), fallback_(std::move(fallback)), active_(preferred_.get()) {}

  Status open(std::uint16_t port) override {
    std::lock_guard lock(openMu_);
    if (active_.load()->port() != 0) return Error("socket already open");
    Status s = preferred_->open(port);
    if (s) {
      reason_.clear();
      active_ = preferred_.get();
      return s;
    }
    reason_ = s.error().text();
    active_ = fallback_.get();
    return fallback_->open(port);
  }
  std::uint16_t port() const override { return active_.load()->port(); }
  std::size_t maxDatagram() const override { return active_.load()->maxDatagram(); }
  Result<std::size_t> receive(std::span<Datagram> batch) override { return active_.load()->receive(batch); }
  Status send(std::span<const Datagram> batch) override { return active_.load()->send(batch); }
  void close() override {
    preferred_->close();
    fallback_->close();
  }
  void setMark(std::uint32_t mark) override {
    preferred_->setMark(mark);
    fallback_->setMark(mark);
  }

  // Why the last open did not use the preferred implementation; empty when it did.
  std::string fallbackReason() const {
    std::lock_guard lock(openMu_);
    return reason_;
  }

 private:
  const std::unique_ptr<Bind> preferred_, fallback_;
  std::atomic<Bind*> active_;  // set by open; both stay alive until destruction
  mutable std::mutex openMu_;  // open; guards reason_
  std::string reason_;
};

}  // namespace orlinq::awg
