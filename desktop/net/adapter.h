// A new tunnel adapter's IP interfaces: setting their MTU.
#pragma once

#include <cstdint>

#include "net/host.h"

namespace orlinq::net {

// The smallest MTU an IPv6 link may have.
inline constexpr std::uint32_t kMinIpv6Mtu = 1280;

// Sets the adapter's NlMtu to `mtu` for IPv4 and, when it has IPv6, for
// IPv6 ("ipv4 mtu: %w", "ipv6 mtu: %w"). An MTU below 1280 leaves the IPv6
// row as it is, with a log line: IPv6 cannot run on such a link.
Status setAdapterMtu(HostPort& host, Luid luid, std::uint32_t mtu, bool ipv6);

}  // namespace orlinq::net
