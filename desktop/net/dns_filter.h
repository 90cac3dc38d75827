// The DNS filters a tunnel holds while it is up: name queries (port 53) may
// leave only through the tunnel's adapter or from this program; everywhere
// else they are blocked. Windows asks every interface's DNS servers at once,
// so without them each name would also go to the physical network's
// resolver.
#pragma once

#include <memory>

#include "net/host.h"

namespace orlinq::net {

// The sublayer the DNS filters live in.
inline constexpr Guid kDnsFilterSublayer{
    0x6f1c0a52, 0x3d4e, 0x4b8a, {0x9e, 0x21, 0x5a, 0x7c, 0x44, 0x0b, 0xd3, 0x19}};

// In one transaction of a new dynamic session: the sublayer, then at the
// connect and receive-accept layers of both families, permits for port 53
// on the adapter `adapter` and for this program's file, and a block of the
// rest. Fails with "program file: %w", the session's opening error,
// "begin: %w", "sublayer: %w", "filter: %w" or "commit: %w"; a failure
// leaves no filter. Dropping the session removes them all.
Result<std::unique_ptr<FilterSession>> blockDnsOutside(HostPort& host, Luid adapter);

}  // namespace orlinq::net
