// How the "xray" engine starts on this system: on Linux the proxy engine on
// the host's network (TUN interface, rtnetlink, sockets bound to the physical
// interface); on Windows, until the engine's Windows host side exists, the
// checks and the document only, then "the xray engine is not available".
#pragma once

#include <functional>
#include <string_view>

#include "helper/tunnel.h"

namespace orlinq {

std::function<TunnelResult(std::string_view outbound, const PrefixList& prefixes)> systemStartXray();

}  // namespace orlinq
