// A peer of the device and the session keypairs it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "awg/cookie.h"
#include "awg/ip.h"
#include "awg/messages.h"
#include "awg/noise.h"
#include "awg/replay.h"
#include "common/thread_annotations.h"

namespace orlinq::awg {

// Transport keys of one session. Keys are fixed at creation; sendCounter is
// shared by senders (atomic); replay is owned by the receive worker.
struct Keypair {
  Key send, receive;
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  const Clock::time_point created;  // by the device's clock
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayWindow replay;
  std::atomic<bool> rekeyRequested{false};

  Keypair(const SessionKeys& s, Clock::time_point created)
      : send(s.send), receive(s.receive), localIndex(s.localIndex),
        remoteIndex(s.remoteIndex), initiator(s.initiator), created(created) {}
  Clock::duration age(Clock::time_point now) const { return now - created; }
};

// An armed or disarmed deadline.
struct Deadline {
  Clock::time_point at{};
  bool armed = false;
  void arm(Clock::time_point t) {
    at = t;
    armed = true;
  }
  void disarm() { armed = false; }
  bool due(Clock::time_point now) const { return armed && now >= at; }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(const Key& publicKey) : publicKey(publicKey) { cookies.setPeer(publicKey); }

  const Key publicKey;

  // Written only while the device's table lock is held exclusively; read
  // under that lock shared.
  PeerKeys keys;

  Mutex mu;
  Handshake hs GUARDED_BY(mu);
  CookieMaker cookies GUARDED_BY(mu);
  Timestamp lastTimestamp GUARDED_BY(mu) = {};
  Clock::time_point lastInitiationConsumed GUARDED_BY(mu) = {};
  Clock::time_point lastInitiationSent GUARDED_BY(mu) = {};
  bool sentInitiation GUARDED_BY(mu) = false;
  std::shared_ptr<Keypair> previous GUARDED_BY(mu), current GUARDED_BY(mu), next GUARDED_BY(mu);
  Endpoint endpoint GUARDED_BY(mu);
  std::uint16_t keepaliveInterval GUARDED_BY(mu) = 0;
  std::deque<std::vector<std::uint8_t>> staged GUARDED_BY(mu);  // payloads waiting for a session
  int attempts GUARDED_BY(mu) = 0;
  Deadline retransmit GUARDED_BY(mu), sendKeepalive GUARDED_BY(mu), newHandshake GUARDED_BY(mu),
      zeroKeys GUARDED_BY(mu), persistentKeepalive GUARDED_BY(mu);
  std::chrono::system_clock::time_point lastHandshake GUARDED_BY(mu) = {};
  bool removed GUARDED_BY(mu) = false;

  std::atomic<std::uint64_t> txBytes{0}, rxBytes{0};

  static constexpr std::size_t kMaxStaged = 128;
};

}  // namespace orlinq::awg
