// The tunnel's DNS server and the interface traffic counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/host.h"
#include "net/tunnel.h"

namespace orlinq::net {

// Makes the tunnel use the one DNS server `server` (an IP address in text
// form) for IPv4 and no search domains. An IPv6 server leaves the tunnel's
// IPv4 server list empty. Fails with "not a Windows tunnel", with
// "invalid IP address" and the text for a text that is no address (before
// any change), or with the system's error.
Status setDNS(HostPort& host, const TunnelInterface* tunnel, std::string_view server);

struct InterfaceBytes {
  std::uint64_t received = 0, sent = 0;
  bool operator==(const InterfaceBytes&) const = default;
};

// The byte counters of the interface whose friendly name is exactly `name`;
// 0 and 0 when there is none or it cannot be read.
InterfaceBytes ifaceBytes(HostPort& host, std::string_view name);

}  // namespace orlinq::net
