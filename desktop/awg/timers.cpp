// The timer worker: handshake retries, keepalives, rekeying when the peer went
// quiet, and wiping old sessions. It scans the peers a few times a second.
#include "awg/device_core.h"

namespace orlinq::awg {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

struct Due {
  bool retry = false, initiate = false, keepalive = false;
};

Due checkPeer(DeviceCore& d, Peer& p, Clock::time_point now) {
  Due due;
  MutexLock lock(p.mu);
  if (p.removed) return due;
  if (p.retransmit.due(now)) {
    p.retransmit.disarm();
    // attempts counts the retries; with the first initiation the series has
    // sent attempts + 1 (18 at most, the rekey attempt time of 90 s).
    if (p.attempts + 1 >= kMaxHandshakeAttempts) {
      // Gave up for now: drop what waited, and wipe the keys later.
      p.staged.clear();
      p.sentInitiation = false;
      if (!p.zeroKeys.armed) p.zeroKeys.arm(now + 3 * kRejectAfterTime);
    } else {
      ++p.attempts;
      due.retry = true;
    }
  }
  if (p.sendKeepalive.due(now)) {
    p.sendKeepalive.disarm();
    due.keepalive = true;
  }
  if (p.newHandshake.due(now)) {
    // We sent data and heard nothing back: handshake again.
    p.newHandshake.disarm();
    p.sentInitiation = false;
    due.initiate = true;
  }
  if (p.persistentKeepalive.due(now)) {
    p.persistentKeepalive.disarm();
    due.keepalive = true;
  }
  if (p.zeroKeys.due(now)) {
    p.zeroKeys.disarm();
    clearSessions(d, p);
  }
  return due;
}

}  // namespace

void wakeTimers(DeviceCore& d) { d.timerCv.notify_all(); }

void timerLoop(DeviceCore& d) {
  for (;;) {
    {
      std::unique_lock lock(d.timerMu);
      d.timerCv.wait_for(lock, kTick, [&] { return d.closed.load(); });
      if (d.closed) return;
    }
    if (!d.running) continue;
    const auto now = d.now();
    for (const auto& peer : d.peerSnapshot()) {
      const Due due = checkPeer(d, *peer, now);
      if (due.retry) sendInitiation(d, peer, true);
      if (due.initiate) sendInitiation(d, peer, false);
      if (due.keepalive) sendKeepalive(d, peer);
    }
  }
}

}  // namespace orlinq::awg
