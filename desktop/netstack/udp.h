// One UDP flow the host sent through the stack: datagrams between one host
// port and one destination. Its local end is that destination.
#pragma once

#include <cstdint>
#include <span>

#include "netstack/endpoint.h"

struct udp_pcb;

namespace orlinq::netstack {

class UdpEvents {
 public:
  virtual ~UdpEvents() = default;
  // A later datagram of the flow from the host.
  virtual void onDatagram(std::span<const uint8_t> data) = 0;
};

class UdpFlow {
 public:
  ~UdpFlow();
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const Endpoint& local() const { return local_; }    // the destination
  const Endpoint& remote() const { return remote_; }  // the host's end

  void setEvents(UdpEvents* events) { events_ = events; }
  // Sends one datagram to the host, from the destination. False when it
  // could not be sent (no memory, or larger than the stack allows).
  bool send(std::span<const uint8_t> data);

 private:
  friend struct StackGlue;
  friend struct UdpGlue;
  UdpFlow(udp_pcb* pcb, Endpoint local, Endpoint remote);

  udp_pcb* pcb_;
  UdpEvents* events_ = nullptr;
  Endpoint local_, remote_;
};

}  // namespace orlinq::netstack
