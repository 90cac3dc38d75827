// How the "xray" engine starts on this system: the proxy engine on the
// host's network. On Linux a TUN interface, rtnetlink and sockets bound to
// the physical interface; on Windows the Wintun adapter, IP Helper, the
// filtering platform and sockets bound with the unicast-interface options.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "helper/tunnel.h"
#include "net/journal.h"

namespace orlinq {

// `journal` (the one the AWG engine writes) records the changes that
// would outlive a crash, for the next start to undo: on Windows those
// listed in proxy::WindowsHost, on Linux the IPv6 block's routes (the rest
// goes with the adapter).
std::function<TunnelResult(std::string_view outbound, const PrefixList& prefixes)> systemStartXray(
    std::shared_ptr<net::Journal> journal);

}  // namespace orlinq
