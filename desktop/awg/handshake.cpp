// The handshake: sending initiations (with AmneziaWG junk and prefixes) and the
// worker that answers initiations, completes responses and takes cookies.
#include <cstring>
#include <unordered_map>

#include "awg/device_core.h"

namespace orlinq::awg {
namespace {

// Per-source limit on handshakes processed under load: 20 a second, burst 5.
// A source is an IPv4 address or an IPv6 /64, since one host usually holds a
// whole /64 and could otherwise flood from as many addresses as it likes.
class SourceLimiter {
 public:
  bool allow(const IpAddress& a, Clock::time_point now) {
    if (now - lastSweep_ > std::chrono::seconds(1)) {
      std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last > std::chrono::seconds(1); });
      lastSweep_ = now;
    }
    std::string key(reinterpret_cast<const char*>(a.b.data()), a.v6 ? 8 : 4);
    auto& b = buckets_[key];
    if (b.last == Clock::time_point{}) b = {kBurst, now};
    const double refill = std::chrono::duration<double>(now - b.last).count() * kRate;
    b.tokens = std::min(kBurst, b.tokens + refill);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  static constexpr double kRate = 20, kBurst = 5;
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_{};
};

// Sends one handshake message with `prefix` random bytes in front.
void sendWithPrefix(DeviceCore& d, Peer& peer, const Endpoint& ep, const std::uint8_t* msg,
                    std::size_t len, std::size_t prefix) {
  std::vector<std::uint8_t> buf(prefix + len);
  randomBytes({buf.data(), prefix});
  std::memcpy(buf.data() + prefix, msg, len);
  Datagram dg{buf.data(), buf.size(), buf.size(), ep};
  sendRaw(d, peer, ep, {&dg, 1});
}

void installKeypair(DeviceCore& d, Peer& peer, const std::shared_ptr<Keypair>& kp) REQUIRES(peer.mu) {
  d.indices.attach(kp->localIndex, kp);
  if (kp->initiator) {
    // Ours: usable at once; the waiting responder keypair, if any, is dropped.
    dropKeypair(d, peer.next);
    dropKeypair(d, peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = kp;
  } else {
    // Theirs: used once the initiator's first data message confirms it.
    dropKeypair(d, peer.next);
    peer.next = kp;
  }
  peer.zeroKeys.arm(d.now() + 3 * kRejectAfterTime);
}

void handleInitiation(DeviceCore& d, HandshakeJob& job) {
  ReaderLock table(d.tableMu);
  // The lookup runs inside this call, with the table lock held here.
  auto found = initiationConsume(job.msg, d.identity,
                                 [&](const Key& pub) NO_THREAD_SAFETY_ANALYSIS -> const Key* {
    auto it = d.peers.find(pub.b);
    return it == d.peers.end() ? nullptr : &it->second->keys.staticStatic;
  });
  if (!found) return;
  std::shared_ptr<Peer> peer = d.peers.at(found->remoteStatic.b);
  const PeerKeys keys = peer->keys;
  const std::uint32_t responseType = d.obfuscation.v.h2;
  const std::size_t prefix = std::size_t(d.obfuscation.v.s2);
  table.unlock();

  const auto now = d.now();
  std::uint8_t resp[kResponseSize];
  {
    MutexLock lock(peer->mu);
    if (peer->removed) return;
    // Replays carry an old timestamp; floods come faster than 50 a second.
    if (std::memcmp(found->timestamp.data(), peer->lastTimestamp.data(), 12) <= 0) return;
    if (now - peer->lastInitiationConsumed < kMinInitiationInterval) return;
    peer->lastTimestamp = found->timestamp;
    peer->lastInitiationConsumed = now;
    if (peer->hs.stage != HandshakeStage::none) d.indices.remove(peer->hs.localIndex);
    peer->hs = found->hs;
    const std::uint32_t index = d.indices.add(peer);
    auto session = responseCreate(resp, responseType, peer->hs, keys, index);
    if (!session) {
      d.indices.remove(index);
      return;
    }
    peer->cookies.addMacs(resp, kResponseSize);
    installKeypair(d, *peer, std::make_shared<Keypair>(*session, d.now()));
    peer->rxBytes += job.wireSize;
    peer->endpoint = job.source;
    peer->newHandshake.disarm();
    if (peer->keepaliveInterval)
      peer->persistentKeepalive.arm(now + std::chrono::seconds(peer->keepaliveInterval));
  }
  sendWithPrefix(d, *peer, job.source, resp, kResponseSize, prefix);
}

void handleResponse(DeviceCore& d, HandshakeJob& job) {
  IndexEntry e = d.indices.find(get32(job.msg + response::receiver));
  if (!e.peer || e.keypair) return;
  ReaderLock table(d.tableMu);
  const Identity self = d.identity;
  const PeerKeys keys = e.peer->keys;
  table.unlock();
  Peer& peer = *e.peer;
  {
    MutexLock lock(peer.mu);
    if (peer.removed) return;
    auto session = responseConsume(job.msg, peer.hs, self, keys);
    if (!session) return;
    installKeypair(d, peer, std::make_shared<Keypair>(*session, d.now()));
    peer.rxBytes += job.wireSize;
    peer.endpoint = job.source;
    peer.retransmit.disarm();
    peer.attempts = 0;
    peer.sentInitiation = false;
    peer.lastHandshake = std::chrono::system_clock::now();
    peer.newHandshake.disarm();
    if (peer.keepaliveInterval)
      peer.persistentKeepalive.arm(d.now() + std::chrono::seconds(peer.keepaliveInterval));
    // The responder needs a data message to confirm the session.
    if (peer.staged.empty()) peer.staged.emplace_back();
  }
  sendStaged(d, e.peer);
}

void handleCookieReply(DeviceCore& d, HandshakeJob& job) {
  IndexEntry e = d.indices.find(get32(job.msg + cookie_reply::receiver));
  if (!e.peer) return;
  MutexLock lock(e.peer->mu);
  e.peer->cookies.consumeReply(job.msg);
}

}  // namespace

void dropKeypair(DeviceCore& d, std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  d.indices.remove(kp->localIndex);
  kp.reset();
}

void clearSessions(DeviceCore& d, Peer& peer) {
  dropKeypair(d, peer.previous);
  dropKeypair(d, peer.current);
  dropKeypair(d, peer.next);
  if (peer.hs.stage != HandshakeStage::none) d.indices.remove(peer.hs.localIndex);
  peer.hs.clear();
}

void sendInitiation(DeviceCore& d, const std::shared_ptr<Peer>& peer, bool retry) {
  ReaderLock table(d.tableMu);
  if (!d.identity.present || !d.running) return;
  const Identity self = d.identity;
  const ObfuscationValues obf = d.obfuscation.v;
  const PeerKeys keys = peer->keys;
  table.unlock();

  const auto now = d.now();
  std::vector<std::vector<std::uint8_t>> buffers;
  Endpoint ep;
  {
    MutexLock lock(peer->mu);
    if (peer->removed) return;
    if (!retry) {
      if (peer->sentInitiation && now - peer->lastInitiationSent < kRekeyTimeout) return;
      peer->attempts = 0;
    }
    ep = peer->endpoint;
    if (!ep.valid()) return;
    peer->sentInitiation = true;
    peer->lastInitiationSent = now;
    if (peer->hs.stage != HandshakeStage::none) d.indices.remove(peer->hs.localIndex);
    const std::uint32_t index = d.indices.add(peer);
    // s1 random bytes and the initiation; the junk before it is built below,
    // outside the peer's lock.
    const std::size_t prefix = std::size_t(obf.s1);
    buffers.emplace_back(prefix + kInitiationSize);
    std::uint8_t* msg = buffers.back().data() + prefix;
    randomBytes({buffers.back().data(), prefix});
    if (!initiationCreate(msg, obf.h1, peer->hs, self, keys, index)) {
      d.indices.remove(index);
      peer->hs.clear();
      return;
    }
    peer->cookies.addMacs(msg, kInitiationSize);
    peer->retransmit.arm(now + kRekeyTimeout +
                         std::chrono::milliseconds(randomUniform(kRekeyJitterMs)));
  }
  // jc junk datagrams of sizes in [jmin, jmax) go first on the wire.
  std::vector<std::vector<std::uint8_t>> junk(std::size_t(obf.jc));
  for (auto& b : junk) {
    b.resize(std::size_t(obf.jmin) + randomUniform(std::uint32_t(obf.jmax - obf.jmin)));
    randomBytes(b);
  }
  std::vector<Datagram> batch;
  for (auto& b : junk) batch.push_back(Datagram{b.data(), b.size(), b.size(), ep});
  for (auto& b : buffers) batch.push_back(Datagram{b.data(), b.size(), b.size(), ep});
  sendRaw(d, *peer, ep, batch);
  wakeTimers(d);
}

void handshakeLoop(DeviceCore& d) {
  SourceLimiter limiter;
  for (;;) {
    std::unique_ptr<HandshakeJob> job;
    bool underLoad = false;
    {
      MutexLock lock(d.queueMu);
      d.handshakeBusy = false;
      while (!d.closed && (d.queue.empty() || d.load->holdQueue())) lock.wait(d.queueCv);
      if (d.closed) return;
      d.handshakeBusy = true;
      underLoad = d.load->underLoad(d.queue.size(), d.now());
      job = std::move(d.queue.front());
      d.queue.pop_front();
    }
    if (job->kind == MessageKind::cookieReply) {
      handleCookieReply(d, *job);
      continue;
    }
    std::uint32_t cookieType;
    {
      ReaderLock table(d.tableMu);
      if (!d.identity.present || !d.checker.checkMac1(job->msg, job->len)) continue;
      cookieType = d.obfuscation.v.h3;
    }
    if (underLoad) {
      bool proven;
      std::uint8_t reply[kCookieReplySize];
      {
        ReaderLock table(d.tableMu);
        proven = d.checker.checkMac2(job->msg, job->len, job->source);
        if (!proven)
          d.checker.makeReply(reply, cookieType, job->msg, job->len, get32(job->msg + 4), job->source);
      }
      if (!proven) {
        // Prove the source address first: answer with a cookie, drop the message.
        std::uint8_t* data = reply;
        Datagram dg{data, kCookieReplySize, kCookieReplySize, job->source};
        (void)d.bind->send({&dg, 1});
        continue;
      }
      if (!limiter.allow(job->source.addr, d.now())) continue;
    }
    if (job->kind == MessageKind::initiation)
      handleInitiation(d, *job);
    else
      handleResponse(d, *job);
  }
}

}  // namespace orlinq::awg
