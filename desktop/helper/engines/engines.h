// The two tunnel engines as the service record calls them. Each start first
// prepares everything it is given, with no change to the host: the settings
// are checked, the server is resolved and the engine's configuration text is
// rendered. The "awg" engine then brings the tunnel up (awg_tunnel.h);
// "xray" runs the proxy engine on the host's network (xray_tunnel.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "helper/engines/lookup.h"
#include "helper/protocol.h"
#include "helper/tunnel.h"

namespace orlinq {

// What an AmneziaWG bring-up works from, all checked.
struct AWGPlan {
  int64_t mtu = 0;       // 576 to 1500; anything else in the request gives 1280
  IPPrefix address;      // the tunnel address, host bits kept
  IPAddr dns;            // the tunnel's DNS server; 1.1.1.1 unless given
  IPAddr server;         // the resolved server
  std::string uapi;      // the device's configuration text
};

// Checks in this order, so that a request fails on its first fault: port
// ("invalid port"), address ("invalid address"), server resolution (the
// resolver's error), keys and parameters ("invalid key", "invalid connection
// settings").
Result<AWGPlan> planAWG(const AWGConfig& config, const Resolver& resolve = systemResolve);

// The engine configuration document for an outbound and the local prefixes
// (IPv4 ones first): the errors of cleanOutbound and xrayJSON unchanged.
Result<std::string> planXray(std::string_view outbound, const PrefixList& prefixes,
                             const Resolver& resolve = systemResolve);

// The engines this build has, for the service record.
Engines defaultEngines();

}  // namespace orlinq
