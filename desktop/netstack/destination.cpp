#include "netstack/destination.h"

#include <algorithm>

namespace orlinq::netstack {

bool servedDestination(const IPAddr& dest, std::span<const IPAddr> own) {
  const IPAddr a = dest.unmap();
  const uint8_t* b = a.bytes();
  if (a.is4()) {
    if (b[0] == 0 || b[0] == 127) return false;                  // this network, loopback
    if ((b[0] & 0xf0) == 224) return false;                       // multicast
    if (std::all_of(b, b + 4, [](uint8_t x) { return x == 0xff; })) return false;  // broadcast
    if (b[0] == 169 && b[1] == 254) return false;                 // link-local
  } else {
    if (b[0] == 0xff) return false;                               // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;      // link-local
    if (std::all_of(b, b + 15, [](uint8_t x) { return x == 0; }) && b[15] <= 1)
      return false;  // :: and ::1
  }
  return std::none_of(own.begin(), own.end(),
                      [&](const IPAddr& o) { return o.unmap() == a; });
}

std::optional<IPAddr> packetDestination(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return IPAddr::fromBytes(&packet[16], 4);
  if (version == 6 && packet.size() >= 40) return IPAddr::fromBytes(&packet[24], 16);
  return std::nullopt;
}

}  // namespace orlinq::netstack
