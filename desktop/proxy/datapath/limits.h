// The data path's deadlines and budgets. The defaults are the engine's;
// tests set shorter ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace orlinq::proxy {

struct Limits {
  // Connecting and every handshake of a far stream (TLS, REALITY with a
  // real site's answer, WebSocket upgrade) together.
  std::chrono::milliseconds open{std::chrono::seconds(15)};
  // A TCP relay with no bytes moving either way.
  std::chrono::milliseconds tcpIdle{std::chrono::minutes(5)};
  // A UDP flow with no datagram either way: DNS answers come at once or
  // never.
  std::chrono::milliseconds udpIdle{std::chrono::minutes(2)};
  std::chrono::milliseconds dnsIdle{std::chrono::seconds(10)};

  // Relays at once, in total and from one host address (VMs, containers or
  // a hotspot's clients forwarded through the host each have their own).
  // Each holds one descriptor; a new one beyond a cap ends the least
  // recently active one. Together well under 2,048 descriptors.
  size_t tcpRelays = 1024;
  size_t tcpRelaysPerSource = 768;
  size_t udpRelays = 512;
  size_t udpRelaysPerSource = 384;

  // New UDP flows a second from one host address; past it a new flow's
  // datagram is dropped. A flow costs a socket or a connection to the
  // server: a flood of distinct destinations would otherwise keep the loop
  // busy with nothing else, and the host's other traffic waiting.
  size_t udpNewPerSecond = 500;

  // Bytes from the host held by all relays until the far side takes them;
  // beyond it the stack leaves new data unacknowledged, and the host's
  // windows close.
  size_t queuedUp = 32u << 20;
  // Bytes toward the host, written into the stack by all relays and not yet
  // acknowledged by the host (DownBudget); beyond it relays holding more
  // than their share stop reading their far sides until the host reads.
  size_t queuedDown = 32u << 20;
};

}  // namespace orlinq::proxy
