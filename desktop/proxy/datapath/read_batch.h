// Far reads in batches. A relay whose far side streams faster than one read
// a wakeup takes asks its far socket to report readable only once a batch
// has arrived (FarStream::setReadBatch): each wakeup then moves a batch
// toward the host as one segment, instead of whatever few KiB arrived since
// the last read, and the segments, device writes and acknowledgements
// toward the host, the socket reads and the wakeups per byte drop with it.
// What is left when the far side pauses below a batch is not held for long:
// a relay that has waited a whole tick is told (Relay::batchOverdue) and
// goes back to reading every byte as it comes.
//
// One timer for all relays, running only while some relay waits for a
// batch. Used on the loop's thread only.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace orlinq::proxy {

class Relay;

class ReadBatching {
 public:
  static constexpr std::chrono::microseconds kTick{1000};

  explicit ReadBatching(asio::io_context& io) : timer_(io) {}
  // The current tick; a wait begun at tick T is overdue from tick T + 2 on,
  // after between one and two ticks.
  uint64_t tick() const { return tick_; }
  // `relay` waits for a batch: it is asked at every tick whether it still
  // does (Relay::batchOverdue) until it answers no.
  void watch(const std::shared_ptr<Relay>& relay);
  void stop();

 private:
  void arm();

  asio::steady_timer timer_;
  std::vector<std::weak_ptr<Relay>> waiting_;
  uint64_t tick_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
};

}  // namespace orlinq::proxy
