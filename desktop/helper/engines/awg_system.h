// The system's pieces for the "awg" engine: on Windows a Wintun adapter, the
// Windows socket layer and the IP Helper host; on Linux a TUN interface
// (brought up at creation, as a Wintun adapter is), the Linux socket layer
// and the rtnetlink host in the helper's network namespace.
#pragma once

#include "helper/engines/awg_tunnel.h"

namespace orlinq {

AwgDeps systemAwgDeps();

}  // namespace orlinq
