// The configuration operations of the device: set (checked as a whole, then
// applied) and get. The text of get holds the private key: callers wipe it.
#include <sodium.h>

#include <cerrno>
#include <chrono>

#include "awg/device.h"
#include "awg/device_core.h"
#include "awg/uapi.h"

namespace orlinq::awg {
namespace {

void removePeer(DeviceCore& d, std::shared_ptr<Peer> peer) REQUIRES(d.tableMu) {
  {
    MutexLock lock(peer->mu);
    peer->removed = true;
    clearSessions(d, *peer);
    peer->staged.clear();
  }
  d.allowedIps.removeValue(peer.get());
  d.peers.erase(peer->publicKey.b);
}

// Moves the socket to a new port while up; on failure the old one is restored.
Status rebind(DeviceCore& d, std::uint16_t port) {
  const std::uint16_t old = d.bind->port();
  d.bind->close();
  if (d.udpReader.joinable()) d.udpReader.join();
  Status s = d.bind->open(port);
  if (!s) (void)d.bind->open(old);
  d.udpReader = std::thread([&d] { udpReadLoop(d); });
  return s;
}

// Applies a set text under the configuration lock: 0, or the negative errno
// of the configuration protocol.
int applySet(DeviceCore& d, std::string_view text) {
  auto req = uapiParseSet(text);
  if (!req) {
    d.log.err("set: " + req.error().text());
    return -EINVAL;
  }
  ObfuscationValues current;
  {
    ReaderLock lock(d.tableMu);
    current = d.obfuscation.v;
  }
  auto obf = obfuscationCheck(req->obfuscation.over(current), d.bind->maxDatagram());
  if (!obf) {
    d.log.err("set: " + obf.error().text());
    return -EINVAL;
  }
  // The only step that can fail from here on goes first.
  if (req->listenPort && d.running && *req->listenPort != d.bind->port()) {
    if (auto s = rebind(d, *req->listenPort); !s) {
      d.log.err("set: listen port: " + s.error().text());
      return -EADDRINUSE;
    }
  }

  std::vector<std::shared_ptr<Peer>> keepaliveNow;
  {
    WriterLock lock(d.tableMu);
    if (req->listenPort) d.listenPort = *req->listenPort;
    if (req->fwmark) {
      d.fwmark = *req->fwmark;
      d.bind->setMark(d.fwmark);
    }
    d.obfuscation = *obf;
    d.dataType = obf->v.h4;
    if (req->privateKey && !(d.identity.present && req->privateKey->operator==(d.identity.privateKey))) {
      if (req->privateKey->isZero())
        d.identity.clear();
      else
        d.identity.set(*req->privateKey);
      d.checker.setIdentity(d.identity.mac1Key, d.identity.cookieKey);
      // Sessions made with the old key end; static-static DH is recomputed.
      for (auto& [key, peer] : d.peers) {
        peer->keys.staticStatic.clear();
        if (d.identity.present) (void)dh(peer->keys.staticStatic, d.identity.privateKey, peer->publicKey);
        MutexLock pl(peer->mu);
        clearSessions(d, *peer);
      }
    }
    if (req->replacePeers)
      while (!d.peers.empty()) removePeer(d, d.peers.begin()->second);

    for (const PeerRequest& pr : req->peers) {
      auto it = d.peers.find(pr.publicKey.b);
      if (pr.remove) {
        if (it != d.peers.end()) removePeer(d, it->second);
        continue;
      }
      if (it == d.peers.end()) {
        if (pr.updateOnly) continue;
        auto peer = std::make_shared<Peer>(pr.publicKey);
        peer->keys.remoteStatic = pr.publicKey;
        if (d.identity.present) (void)dh(peer->keys.staticStatic, d.identity.privateKey, pr.publicKey);
        it = d.peers.emplace(pr.publicKey.b, std::move(peer)).first;
      }
      auto& peer = it->second;
      if (pr.presharedKey) peer->keys.presharedKey = *pr.presharedKey;
      {
        MutexLock pl(peer->mu);
        if (pr.endpoint) peer->endpoint = *pr.endpoint;
        if (pr.keepaliveInterval) {
          const bool turnedOn = peer->keepaliveInterval == 0 && *pr.keepaliveInterval != 0;
          peer->keepaliveInterval = *pr.keepaliveInterval;
          if (turnedOn && d.running) keepaliveNow.push_back(peer);
          if (*pr.keepaliveInterval == 0) peer->persistentKeepalive.disarm();
        }
      }
      if (pr.replaceAllowedIps) d.allowedIps.removeValue(peer.get());
      for (const auto& prefix : pr.allowedIps) d.allowedIps.insert(prefix, peer.get());
    }
  }
  for (auto& peer : keepaliveNow) sendKeepalive(d, peer);
  return 0;
}

}  // namespace

Status Device::set(std::string_view text) {
  DeviceCore& d = *core_;
  std::lock_guard config(d.configMu);
  const int e = applySet(d, text);
  if (e == 0) return {};
  return Error("configuration refused (errno " + std::to_string(e) + ")", -e);
}

std::string Device::get() const {
  const DeviceCore& d = *core_;
  std::lock_guard config(d.configMu);
  ReaderLock lock(d.tableMu);
  std::string out;
  auto line = [&](std::string_view k, const std::string& v) {
    out.append(k).append("=").append(v).append("\n");
  };
  if (d.identity.present) {
    std::string key = hexOf(d.identity.privateKey);
    line("private_key", key);
    sodium_memzero(key.data(), key.size());
  }
  const std::uint16_t port = d.running ? d.bind->port() : d.listenPort;
  if (port) line("listen_port", std::to_string(port));
  if (d.fwmark) line("fwmark", std::to_string(d.fwmark));
  if (d.obfuscation.enabled) {
    const auto& v = d.obfuscation.v;
    const std::pair<const char*, std::int64_t> values[] = {
        {"jc", v.jc}, {"jmin", v.jmin}, {"jmax", v.jmax}, {"s1", v.s1}, {"s2", v.s2},
        {"h1", v.h1}, {"h2", v.h2},     {"h3", v.h3},     {"h4", v.h4}};
    for (const auto& [k, val] : values)
      if (val) line(k, std::to_string(val));
  }
  for (const auto& [key, peer] : d.peers) {
    line("public_key", hexOf(peer->publicKey));
    line("preshared_key", hexOf(peer->keys.presharedKey));
    line("protocol_version", "1");
    MutexLock pl(peer->mu);
    if (peer->endpoint.valid()) line("endpoint", peer->endpoint.str());
    const auto since = peer->lastHandshake.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    line("last_handshake_time_sec", std::to_string(secs.count()));
    line("last_handshake_time_nsec",
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
    line("tx_bytes", std::to_string(peer->txBytes.load()));
    line("rx_bytes", std::to_string(peer->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(peer->keepaliveInterval));
    for (const auto& prefix : d.allowedIps.prefixesOf(peer.get())) line("allowed_ip", prefix.str());
  }
  return out;
}

}  // namespace orlinq::awg
