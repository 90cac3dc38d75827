// Device lifetime: creation, bring-up and the ordered close.
#include "awg/device.h"

#include "awg/device_core.h"

namespace orlinq::awg {

std::vector<std::shared_ptr<Peer>> DeviceCore::peerSnapshot() const {
  ReaderLock lock(tableMu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers.size());
  for (const auto& [key, peer] : peers) out.push_back(peer);
  return out;
}

Device::Device(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind, Logger log,
               DeviceEnvironment env)
    : core_(std::make_unique<DeviceCore>(std::move(tun), std::move(bind), std::move(log),
                                         std::move(env))) {
  cryptoInit();
}

Device::~Device() { close(); }

Status Device::up() {
  DeviceCore& d = *core_;
  std::lock_guard config(d.configMu);
  if (d.closed) return Error("device closed");
  if (d.running) return {};
  std::uint16_t port;
  std::uint32_t fwmark;
  {
    ReaderLock lock(d.tableMu);
    port = d.listenPort;
    fwmark = d.fwmark;
  }
  if (auto s = d.bind->open(port); !s) return s.error().wrap("open UDP socket");
  if (fwmark) d.bind->setMark(fwmark);
  d.running = true;
  d.udpReader = std::thread([&d] { udpReadLoop(d); });
  d.tunReader = std::thread([&d] { tunReadLoop(d); });
  d.handshakeWorker = std::thread([&d] { handshakeLoop(d); });
  d.timerWorker = std::thread([&d] { timerLoop(d); });
  for (const auto& peer : d.peerSnapshot()) {
    bool keepalive;
    {
      MutexLock lock(peer->mu);
      keepalive = peer->keepaliveInterval != 0;
    }
    if (keepalive) sendKeepalive(d, peer);
  }
  return {};
}

void Device::close() {
  DeviceCore& d = *core_;
  std::lock_guard config(d.configMu);
  if (d.closed.exchange(true)) return;
  d.running = false;
  d.tun->close();
  d.bind->close();
  // The workers test `closed` under their own locks before they wait; passing
  // through those locks here means each one has either seen it or is waiting
  // and gets the notification (otherwise a wake-up can fall between its test
  // and its wait, and the join below waits for ever).
  { MutexLock q(d.queueMu); }
  d.queueCv.notify_all();
  { std::lock_guard t(d.timerMu); }
  wakeTimers(d);
  for (auto* t : {&d.tunReader, &d.udpReader, &d.handshakeWorker, &d.timerWorker})
    if (t->joinable()) t->join();
  WriterLock lock(d.tableMu);
  for (auto& [key, peer] : d.peers) {
    MutexLock pl(peer->mu);
    peer->removed = true;
    clearSessions(d, *peer);
    peer->staged.clear();
  }
  d.peers.clear();
  d.allowedIps.clear();
  d.indices.clear();
  d.identity.clear();
}

}  // namespace orlinq::awg
