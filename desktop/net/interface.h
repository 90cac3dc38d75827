// Settings of one interface, each a short sequence of port calls: its
// addresses of one family, its routes, its metric and MTU, its DNS servers.
// The route plan and the proxy engine's TUN inbound build on these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/host.h"

namespace orlinq::net {

// Removes every address of the family from the interface (a failed delete is
// ignored), then adds each address of that family from `addresses`; those of
// the other family are left out. Fails when the address table cannot be read
// or an add fails.
Status setAddresses(HostPort& host, Luid luid, Family family, std::span<const IPPrefix> addresses);

// Fetches the route with that LUID, destination and next hop and deletes it.
// A route that does not exist is a failure.
Status removeRoute(HostPort& host, const Route& route);

// Reads the interface's IP-interface row of the family and writes it back
// with the metric fixed (no automatic metric) and, when given, the MTU.
Status setInterfaceMetric(HostPort& host, Luid luid, Family family, std::uint32_t metric,
                          std::optional<std::uint32_t> mtu = std::nullopt);

// Sets the interface's DNS servers of the family to the servers of that
// family in `servers` (others are left out, which may leave the list empty)
// and its search list to empty. SetInterfaceDnsSettings where the system has
// it; otherwise the interface's registry values and a parameter-change notice
// to the DNS client service.
Status setDnsServers(HostPort& host, Luid luid, Family family, std::span<const IPAddr> servers);

// Turns the registration of the interface's addresses and name in DNS on or
// off: SetInterfaceDnsSettings where the system has it; otherwise the
// interface's IPv4 registry values and a parameter-change notice to the DNS
// client service.
Status setDnsRegistration(HostPort& host, Luid luid, bool enabled);

}  // namespace orlinq::net
