// The UDP socket layer port ("bind"): batches of datagrams to and from numeric
// endpoints over one dual-stack socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "awg/ip.h"
#include "common/error.h"

namespace orlinq::awg {

// The most datagrams the device hands to send() or asks of receive() at
// once; binds size their per-call arrays by it.
inline constexpr std::size_t kBatch = 64;

// The largest UDP datagram; a bind may handle less.
inline constexpr std::size_t kUdpMaxDatagram = 65535;

struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  Endpoint endpoint;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the socket on `port` (0: the system picks one). Open after close is allowed.
  virtual Status open(std::uint16_t port) = 0;
  // The local port, 0 when closed.
  virtual std::uint16_t port() const = 0;
  // Blocks until at least one datagram arrives; fills up to batch.size() and
  // returns how many. Each datagram's data then points into the buffer it was
  // given or into the bind's own memory, valid until the next receive call.
  // Fails once closed.
  virtual Result<std::size_t> receive(std::span<Datagram> batch) = 0;
  // Sends each datagram to its endpoint; individual losses are not errors.
  virtual Status send(std::span<const Datagram> batch) = 0;
  // Wakes a blocked receive; later calls do nothing.
  virtual void close() = 0;
  // The largest datagram this bind sends and receives whole.
  virtual std::size_t maxDatagram() const { return kUdpMaxDatagram; }
  // Linux socket mark; other systems ignore it.
  virtual void setMark(std::uint32_t) {}
};

}  // namespace orlinq::awg
