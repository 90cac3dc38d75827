// Which destinations the stack serves. Anything that can put a packet into
// the device would otherwise reach, through the engine and with its
// privileges, the host's loopback services, its link-local neighbours, or
// the adapter itself; multicast and broadcast have no single far end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip.h"

namespace orlinq::netstack {

// False for loopback, unspecified (0.0.0.0/8, ::), multicast, IPv4
// broadcast, link-local, and any of `own`; IPv4-mapped IPv6 addresses
// count as the IPv4 address inside.
bool servedDestination(const IPAddr& dest, std::span<const IPAddr> own);

// The destination of an IP packet; nullopt when it is too short for its
// header or not IP.
std::optional<IPAddr> packetDestination(std::span<const uint8_t> packet);

}  // namespace orlinq::netstack
