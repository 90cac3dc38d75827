// The receive path: datagrams from the socket layer, classified, decrypted in
// place and written to the TUN device in batches; handshake messages go to the
// handshake worker's queue.
#include <cstring>

#include "awg/device_core.h"

namespace orlinq::awg {
namespace {

constexpr std::size_t kSlot = 65536;

// The source address and real length of the IP packet inside a payload.
bool innerPacket(const std::uint8_t* p, std::size_t len, std::size_t& ipLen,
                 const std::uint8_t*& src, bool& v6) {
  if (len >= 20 && (p[0] >> 4) == 4) {
    ipLen = std::size_t(p[2]) << 8 | p[3];
    src = p + 12;
    v6 = false;
  } else if (len >= 40 && (p[0] >> 4) == 6) {
    ipLen = 40 + (std::size_t(p[4]) << 8 | p[5]);
    src = p + 8;
    v6 = true;
  } else {
    return false;
  }
  return ipLen >= 20 && ipLen <= len;
}

void queueHandshake(DeviceCore& d, MessageKind kind, const std::uint8_t* msg, std::size_t len,
                    std::size_t wireSize, const Endpoint& source) {
  auto job = std::make_unique<HandshakeJob>();
  job->kind = kind;
  std::memcpy(job->msg, msg, len);
  job->len = len;
  job->wireSize = wireSize;
  job->source = source;
  {
    MutexLock lock(d.queueMu);
    if (d.queue.size() >= DeviceCore::kQueueCapacity) return;
    d.queue.push_back(std::move(job));
  }
  d.queueCv.notify_one();
}

struct FollowUp {
  bool rekey = false;  // our session is getting old: start a new handshake
  bool flush = false;  // a session just became usable: send what waited for it
};

// Bookkeeping for an authenticated data message.
FollowUp onAuthenticated(DeviceCore& d, Peer& peer, const std::shared_ptr<Keypair>& kp,
                     const Endpoint& source, bool payload, Clock::time_point now) {
  MutexLock lock(peer.mu);
  FollowUp f;
  if (peer.next == kp) {
    // The initiator used the session we answered: it becomes current.
    dropKeypair(d, peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    peer.lastHandshake = std::chrono::system_clock::now();
    peer.retransmit.disarm();
    peer.attempts = 0;
    f.flush = !peer.staged.empty();
  }
  peer.endpoint = source;
  peer.newHandshake.disarm();
  if (payload && !peer.sendKeepalive.armed) peer.sendKeepalive.arm(now + kKeepaliveTimeout);
  if (peer.keepaliveInterval)
    peer.persistentKeepalive.arm(now + std::chrono::seconds(peer.keepaliveInterval));
  f.rekey = kp == peer.current && kp->initiator && kp->age(now) >= kInitiatorRekeyOnReceive &&
            !kp->rekeyRequested.exchange(true);
  return f;
}

}  // namespace

void udpReadLoop(DeviceCore& d) {
  std::vector<std::uint8_t> storage(kBatch * kSlot);
  Datagram batch[kBatch];
  tun::Packet out[kBatch];
  // Data messages of the batch, decrypted in shares and then handled in order.
  struct Job {
    std::size_t datagram;
    std::size_t entry;  // into entries
    std::size_t offset;
    std::uint64_t counter;
    bool opened;
  };
  Job jobs[kBatch];
  std::vector<IndexEntry> entries;
  std::vector<std::shared_ptr<Peer>> rekey, staged;
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i)
      batch[i] = Datagram{storage.data() + i * kSlot, 0, kSlot, {}};
    auto n = d.bind->receive(batch);
    if (!n) return;  // closed
    Obfuscation obf;
    {
      ReaderLock lock(d.tableMu);
      obf = d.obfuscation;
    }
    const auto now = d.now();
    std::size_t jobCount = 0;
    std::uint32_t cachedIndex = 0;
    entries.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      Datagram& dg = batch[i];
      const Classified c = classify(obf, {dg.data, dg.size});
      const std::uint8_t* msg = dg.data + c.offset;
      const std::size_t len = dg.size - c.offset;
      if (c.kind == MessageKind::drop) continue;
      if (c.kind != MessageKind::data) {
        queueHandshake(d, c.kind, msg, len, dg.size, dg.endpoint);
        continue;
      }
      const std::uint32_t index = get32(msg + 4);
      if (entries.empty() || index != cachedIndex) {
        entries.push_back(d.indices.find(index));
        cachedIndex = index;
      }
      const auto& kp = entries.back().keypair;
      if (!kp || kp->age(now) >= kRejectAfterTime) continue;
      jobs[jobCount++] = Job{i, entries.size() - 1, c.offset, get64(msg + 8), false};
    }
    auto open = [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        Job& job = jobs[j];
        Datagram& dg = batch[job.datagram];
        std::uint8_t* plain = dg.data + job.offset + kDataHeaderSize;
        const std::size_t sealedLen = dg.size - job.offset - kDataHeaderSize;
        job.opened = aeadOpen(plain, entries[job.entry].keypair->receive, job.counter, {plain, sealedLen}, {});
      }
    };
    d.receivePool.run(jobCount, open);

    std::size_t outCount = 0;
    for (std::size_t j = 0; j < jobCount; ++j) {
      const Job& job = jobs[j];
      if (!job.opened) continue;
      const IndexEntry& e = entries[job.entry];
      const auto& kp = e.keypair;
      if (!kp->replay.accept(job.counter, kRejectAfterMessages)) continue;
      Datagram& dg = batch[job.datagram];
      Peer& peer = *e.peer;
      peer.rxBytes.fetch_add(dg.size, std::memory_order_relaxed);
      std::uint8_t* plain = dg.data + job.offset + kDataHeaderSize;
      const std::size_t plainLen = dg.size - job.offset - kDataHeaderSize - kTagSize;
      const FollowUp f = onAuthenticated(d, peer, kp, dg.endpoint, plainLen > 0, now);
      if (f.rekey) rekey.push_back(e.peer);
      if (f.flush) staged.push_back(e.peer);
      if (plainLen == 0) continue;  // keepalive
      std::size_t ipLen;
      const std::uint8_t* src;
      bool v6;
      if (!innerPacket(plain, plainLen, ipLen, src, v6)) continue;
      {
        ReaderLock lock(d.tableMu);
        if (d.allowedIps.lookup(src, v6) != &peer) continue;
      }
      out[outCount++] = tun::Packet{plain, ipLen, plainLen};
    }
    entries.clear();
    if (outCount) {
      if (auto s = d.tun->write({out, outCount}); !s && !d.closed)
        d.log.err("write to TUN device: " + s.error().text());
    }
    for (auto& p : staged) sendStaged(d, p);
    for (auto& p : rekey) sendInitiation(d, p, false);
    staged.clear();
    rekey.clear();
  }
}

}  // namespace orlinq::awg
