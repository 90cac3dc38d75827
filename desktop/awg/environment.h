// What the device takes from its surroundings besides the TUN device and the
// socket: the time it reads and the rule that says when its handshake worker
// is under load. The defaults are the steady clock and the queue's fill level;
// tests pass their own to age sessions or to simulate load.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "awg/messages.h"

namespace orlinq::awg {

class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  // Monotonic; every timer, session age and deadline of the device reads it.
  virtual Clock::time_point now() const = 0;
};

class LoadPolicy {
 public:
  virtual ~LoadPolicy() = default;
  // Asked by the handshake worker (queue lock held) for each job it takes:
  // `queued` jobs wait, the job included. True: answer without MAC2 with a
  // cookie reply and rate-limit per source.
  virtual bool underLoad(std::size_t queued, Clock::time_point now) = 0;
  // True while the worker leaves its queue alone (it waits, jobs stay queued).
  // The worker re-reads it when its queue is signalled.
  virtual bool holdQueue() const { return false; }
};

// The steady clock.
class SteadyClock final : public DeviceClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};

// Under load from the moment the queue holds an eighth of its capacity until a
// second after the last time it did.
class QueueLoadPolicy final : public LoadPolicy {
 public:
  explicit QueueLoadPolicy(std::size_t capacity) : threshold_(capacity / 8) {}
  bool underLoad(std::size_t queued, Clock::time_point now) override {
    if (queued >= threshold_) until_ = now + std::chrono::seconds(1);
    return now < until_;
  }

 private:
  std::size_t threshold_;
  Clock::time_point until_{};  // only the handshake worker calls underLoad
};

struct DeviceEnvironment {
  std::shared_ptr<const DeviceClock> clock;  // null: SteadyClock
  std::shared_ptr<LoadPolicy> load;          // null: QueueLoadPolicy
};

}  // namespace orlinq::awg
