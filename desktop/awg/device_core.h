// The device's shared state and the functions of its workers (send, receive,
// handshake, timers). Internal to the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "awg/allowed_ips.h"
#include "awg/conn/bind.h"
#include "awg/cookie.h"
#include "awg/environment.h"
#include "awg/index_table.h"
#include "awg/logger.h"
#include "awg/noise.h"
#include "awg/obfuscation.h"
#include "awg/peer.h"
#include "tun/tun.h"
#include "awg/worker_pool.h"
#include "common/thread_annotations.h"

namespace orlinq::awg {

// Room in front of a payload for the data header, and behind it for padding and tag.
inline constexpr std::size_t kHeadroom = kDataHeaderSize;
inline constexpr std::size_t kTailroom = kPaddingMultiple + kTagSize;

// A handshake message waiting for the handshake worker (prefix removed).
struct HandshakeJob {
  MessageKind kind = MessageKind::drop;
  std::uint8_t msg[kInitiationSize];
  std::size_t len = 0;
  std::size_t wireSize = 0;  // the datagram's size, prefix included
  Endpoint source;
};

struct DeviceCore {
  DeviceCore(std::unique_ptr<tun::Device> t, std::unique_ptr<Bind> b, Logger l, DeviceEnvironment env)
      : tun(std::move(t)), bind(std::move(b)), log(std::move(l)),
        clock(env.clock ? std::move(env.clock) : std::make_shared<SteadyClock>()),
        load(env.load ? std::move(env.load) : std::make_shared<QueueLoadPolicy>(kQueueCapacity)) {}

  std::unique_ptr<tun::Device> tun;
  std::unique_ptr<Bind> bind;
  Logger log;
  const std::shared_ptr<const DeviceClock> clock;
  const std::shared_ptr<LoadPolicy> load;  // used by the handshake worker under queueMu

  Clock::time_point now() const { return clock->now(); }

  // Serialises set, get, up and close.
  mutable std::mutex configMu;
  // Lock order: configMu, tableMu, Peer::mu, IndexTable's lock.
  // tableMu guards identity, checker keys, obfuscation, peers, allowedIps,
  // listenPort, fwmark and each Peer::keys (exclusive to change, shared to read).
  mutable SharedMutex tableMu;
  Identity identity GUARDED_BY(tableMu);
  CookieChecker checker GUARDED_BY(tableMu);
  Obfuscation obfuscation GUARDED_BY(tableMu);
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<Peer>> peers GUARDED_BY(tableMu);
  AllowedIps<Peer*> allowedIps GUARDED_BY(tableMu);
  std::uint16_t listenPort GUARDED_BY(tableMu) = 0;
  std::uint32_t fwmark GUARDED_BY(tableMu) = 0;
  // The data message type (h4), read on the data path without the table lock.
  std::atomic<std::uint32_t> dataType{4};

  IndexTable indices;  // its own lock

  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};

  // Handshake queue.
  Mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::unique_ptr<HandshakeJob>> queue GUARDED_BY(queueMu);
  static constexpr std::size_t kQueueCapacity = 1024;
  bool handshakeBusy GUARDED_BY(queueMu) = false;  // the worker is handling a job

  // Timer thread wake-up; guarded by timerMu.
  std::mutex timerMu;
  std::condition_variable timerCv;

  std::thread tunReader, udpReader, handshakeWorker, timerWorker;
  // Crypto helpers: one pool for the TUN reader's encryption, one for the
  // UDP reader's decryption (each used by that thread only).
  WorkerPool sendPool{WorkerPool::defaultHelpers()};
  WorkerPool receivePool{WorkerPool::defaultHelpers()};

  std::vector<std::shared_ptr<Peer>> peerSnapshot() const EXCLUDES(tableMu);
};

// send.cpp
void tunReadLoop(DeviceCore& d);
// Encrypts and sends payloads (each tun::Packet with kHeadroom before data and
// kTailroom after); without a usable session they are staged and a handshake starts.
// pool: the caller's crypto helpers, or nullptr to encrypt inline.
void sendPayloads(DeviceCore& d, const std::shared_ptr<Peer>& peer, std::span<tun::Packet> packets,
                  WorkerPool* pool = nullptr);
void sendKeepalive(DeviceCore& d, const std::shared_ptr<Peer>& peer);
void sendStaged(DeviceCore& d, const std::shared_ptr<Peer>& peer);

// handshake.cpp
void sendInitiation(DeviceCore& d, const std::shared_ptr<Peer>& peer, bool retry);
void handshakeLoop(DeviceCore& d);
// Drops the keypair's index; peer->mu held.
void dropKeypair(DeviceCore& d, std::shared_ptr<Keypair>& kp);
// Drops all sessions and the handshake of the peer.
void clearSessions(DeviceCore& d, Peer& peer) REQUIRES(peer.mu);

// receive.cpp
void udpReadLoop(DeviceCore& d);

// timers.cpp
void timerLoop(DeviceCore& d);
void wakeTimers(DeviceCore& d);

// Sends raw datagrams to one endpoint and counts them as the peer's tx bytes.
void sendRaw(DeviceCore& d, Peer& peer, const Endpoint& ep, std::span<Datagram> batch);

}  // namespace orlinq::awg
