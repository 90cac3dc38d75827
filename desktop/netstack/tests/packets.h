// IPv4 and IPv6 packets for feeding a stack in tests, and their parsing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netstack/endpoint.h"

namespace orlinq::netstack::testing {

enum TcpFlags : uint8_t { Fin = 1, Syn = 2, Rst = 4, Psh = 8, Ack = 16 };

struct Segment {
  Endpoint from, to;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  std::vector<uint8_t> payload = {};
  std::vector<uint8_t> options = {};  // TCP options, padded to 4 bytes when sent
};

std::vector<uint8_t> tcpPacket(const Segment& s);
std::vector<uint8_t> udpPacket(const Endpoint& from, const Endpoint& to,
                               std::span<const uint8_t> payload);

// `packet` (IPv4 or IPv6 with a plain header) cut into fragments carrying
// at most `size` bytes of it each (a multiple of 8), as a host would send
// a datagram larger than the MTU.
std::vector<std::vector<uint8_t>> fragments(std::span<const uint8_t> packet, size_t size,
                                            uint32_t id);

struct Parsed {
  bool tcp = false;  // else UDP
  Segment segment;   // for UDP: from, to and payload
};
// A packet the stack emitted; fails the test on anything malformed,
// including a wrong checksum.
Parsed parse(std::span<const uint8_t> packet);
// A TCP packet the stack left without its checksum (offload), completed as
// the device does.
std::vector<uint8_t> withTcpChecksum(std::span<const uint8_t> packet);

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace orlinq::netstack::testing
