// How the "xray" engine starts on this system: the proxy engine on the
// host's network. On Linux a TUN interface, rtnetlink and sockets bound to
// the physical interface; on Windows the Wintun adapter, IP Helper, the
// filtering platform and sockets bound with the unicast-interface options.
#pragma once

#include <functional>
#include <string_view>

#include "helper/tunnel.h"

namespace orlinq {

std::function<TunnelResult(std::string_view outbound, const PrefixList& prefixes)> systemStartXray();

}  // namespace orlinq
