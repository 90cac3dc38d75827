// The send path: packets from the TUN device to their peers, encrypted in
// place in the read buffers and sent in batches.
#include <cstring>

#include "awg/device_core.h"

namespace orlinq::awg {
namespace {

constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kSlot = kHeadroom + kMaxPacket + kTailroom;

// The destination address of an IP packet, or nullptr when it is not one.
const std::uint8_t* destinationOf(const tun::Packet& p, bool& v6) {
  if (p.size >= 20 && (p.data[0] >> 4) == 4) {
    v6 = false;
    return p.data + 16;
  }
  if (p.size >= 40 && (p.data[0] >> 4) == 6) {
    v6 = true;
    return p.data + 24;
  }
  return nullptr;
}

}  // namespace

void sendRaw(DeviceCore& d, Peer& peer, const Endpoint&, std::span<Datagram> batch) {
  std::uint64_t bytes = 0;
  for (const auto& dg : batch) bytes += dg.size;
  if (auto s = d.bind->send(batch); !s) {
    if (!d.closed) d.log.err("send to peer: " + s.error().text());
    return;
  }
  peer.txBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void sendPayloads(DeviceCore& d, const std::shared_ptr<Peer>& peer, std::span<tun::Packet> packets,
                  WorkerPool* pool) {
  const auto now = d.now();
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  bool rekey = false;
  {
    MutexLock lock(peer->mu);
    if (peer->removed) return;
    kp = peer->current;
    const bool usable = kp && kp->age(now) < kRejectAfterTime &&
                        kp->sendCounter.load(std::memory_order_relaxed) <
                            kRejectAfterMessages - packets.size();
    if (!usable) {
      for (const auto& p : packets) {
        // One waiting keepalive is enough.
        if (p.size == 0 && !peer->staged.empty()) continue;
        if (peer->staged.size() == Peer::kMaxStaged) peer->staged.pop_front();
        peer->staged.emplace_back(p.data, p.data + p.size);
      }
      kp.reset();
    } else {
      ep = peer->endpoint;
      bool payload = false;
      for (const auto& p : packets) payload |= p.size > 0;
      if (payload && !peer->newHandshake.armed)
        peer->newHandshake.arm(now + kKeepaliveTimeout + kRekeyTimeout);
      peer->sendKeepalive.disarm();
      if (peer->keepaliveInterval)
        peer->persistentKeepalive.arm(now + std::chrono::seconds(peer->keepaliveInterval));
      rekey = kp->initiator && (kp->age(now) >= kRekeyAfterTime ||
                                kp->sendCounter.load(std::memory_order_relaxed) >=
                                    kRekeyAfterMessages);
    }
  }
  if (!kp) {
    sendInitiation(d, peer, false);
    return;
  }
  if (!ep.valid()) return;

  const std::uint32_t type = d.dataType.load(std::memory_order_relaxed);
  const std::size_t mtu = std::size_t(d.tun->mtu());
  std::uint64_t counter = kp->sendCounter.fetch_add(packets.size(), std::memory_order_relaxed);
  Datagram batch[kBatch];
  std::size_t padded[kBatch];
  std::size_t done = 0;
  while (done < packets.size()) {
    const std::size_t n = std::min(kBatch, packets.size() - done);
    const std::uint64_t first = counter;
    for (std::size_t i = 0; i < n; ++i) {
      tun::Packet& p = packets[done + i];
      // Pad to a multiple of 16, but not beyond the MTU for a packet that fits it.
      padded[i] = (p.size + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
      if (p.size <= mtu && padded[i] > mtu) padded[i] = mtu;
      std::memset(p.data + p.size, 0, padded[i] - p.size);
      std::uint8_t* head = p.data - kDataHeaderSize;
      put32(head, type);
      put32(head + 4, kp->remoteIndex);
      put64(head + 8, counter++);
      batch[i] = Datagram{head, kDataHeaderSize + padded[i] + kTagSize, 0, ep};
    }
    // Encryption in shares across the helpers; the batch goes out in order after.
    auto seal = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        tun::Packet& p = packets[done + i];
        aeadSeal(p.data, kp->send, first + i, {p.data, padded[i]}, {});
      }
    };
    if (pool)
      pool->run(n, seal);
    else
      seal(0, n);
    sendRaw(d, *peer, ep, {batch, n});
    done += n;
  }
  if (rekey && !kp->rekeyRequested.exchange(true)) sendInitiation(d, peer, false);
}

void sendKeepalive(DeviceCore& d, const std::shared_ptr<Peer>& peer) {
  std::uint8_t buf[kHeadroom + kTailroom];
  tun::Packet p{buf + kHeadroom, 0, kTailroom};
  sendPayloads(d, peer, {&p, 1});
}

void sendStaged(DeviceCore& d, const std::shared_ptr<Peer>& peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    MutexLock lock(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<tun::Packet> packets;
  for (auto& s : staged) {
    buffers.emplace_back(kHeadroom + s.size() + kTailroom);
    if (!s.empty()) std::memcpy(buffers.back().data() + kHeadroom, s.data(), s.size());
    packets.push_back(tun::Packet{buffers.back().data() + kHeadroom, s.size(), s.size() + kTailroom});
  }
  sendPayloads(d, peer, packets);
}

void tunReadLoop(DeviceCore& d) {
  std::vector<std::uint8_t> storage(kBatch * kSlot);
  tun::Packet packets[kBatch];
  std::shared_ptr<Peer> owners[kBatch];
  tun::Packet group[kBatch];
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i)
      packets[i] = tun::Packet{storage.data() + i * kSlot + kHeadroom, 0, kMaxPacket};
    auto n = d.tun->read(packets);
    if (!n) {
      if (!d.closed) d.log.err("read from TUN device: " + n.error().text());
      return;
    }
    if (!d.running) continue;
    {
      ReaderLock lock(d.tableMu);
      for (std::size_t i = 0; i < *n; ++i) {
        bool v6 = false;
        const std::uint8_t* dst = destinationOf(packets[i], v6);
        Peer* peer = dst ? d.allowedIps.lookup(dst, v6) : nullptr;
        owners[i] = peer ? peer->shared_from_this() : nullptr;
      }
    }
    // Almost always one peer per batch: send each peer's packets together, in order.
    for (std::size_t i = 0; i < *n; ++i) {
      if (!owners[i]) continue;
      std::shared_ptr<Peer> peer = std::move(owners[i]);
      std::size_t count = 0;
      group[count++] = packets[i];
      for (std::size_t j = i + 1; j < *n; ++j)
        if (owners[j] == peer) {
          group[count++] = packets[j];
          owners[j].reset();
        }
      sendPayloads(d, peer, {group, count}, &d.sendPool);
    }
  }
}

}  // namespace orlinq::awg
