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

  std::mutex mu;
  // Everything below up to the counters is guarded by mu.
  Handshake hs;
  CookieMaker cookies;
  Timestamp lastTimestamp{};
  Clock::time_point lastInitiationConsumed{};
  Clock::time_point lastInitiationSent{};
  bool sentInitiation = false;
  std::shared_ptr<Keypair> previous, current, next;
  Endpoint endpoint;
  std::uint16_t keepaliveInterval = 0;
  std::deque<std::vector<std::uint8_t>> staged;  // payloads waiting for a session
  int attempts = 0;
  Deadline retransmit, sendKeepalive, newHandshake, zeroKeys, persistentKeepalive;
  std::chrono::system_clock::time_point lastHandshake{};
  bool removed = false;

  std::atomic<std::uint64_t> txBytes{0}, rxBytes{0};

  static constexpr std::size_t kMaxStaged = 128;
};

}  // namespace orlinq::awg
