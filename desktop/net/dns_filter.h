// The DNS filters a tunnel holds while it is up: name queries (port 53, and
// 853 for DNS over TLS) may leave only through the tunnel's adapter, over
// loopback, or from this program; everywhere else they are blocked. Windows
// asks every interface's DNS servers at once, so without them each name
// would also go to the physical network's resolver.
#pragma once

#include <cstdint>
#include <memory>

#include "net/host.h"

namespace orlinq::net {

// The sublayer the DNS filters live in.
inline constexpr Guid kDnsFilterSublayer{
    0x6f1c0a52, 0x3d4e, 0x4b8a, {0x9e, 0x21, 0x5a, 0x7c, 0x44, 0x0b, 0xd3, 0x19}};

// The sublayer's weight: the highest there is, so that no sublayer is
// evaluated before ours but one that also claims the top. A product there
// ties with us and the platform orders the two; since our blocks are hard
// (they clear the action right), a permit in any sublayer evaluated after
// ours cannot lift them, and only a product that takes the top weight and
// hard-permits DNS on its own could, which no setting of ours can prevent.
inline constexpr std::uint16_t kDnsFilterSublayerWeight = 0xFFFF;

// The remote ports filtered: DNS, and DNS over TLS. Windows 11 sends DNS
// over TLS to the servers of each interface as it sends plain DNS, so the
// same leak exists on 853; it only hides the names from the path, not from
// the physical network's resolver.
inline constexpr std::uint16_t kDnsPorts[] = {53, 853};

// In one transaction of a new dynamic session: the sublayer, then at the
// connect and receive-accept layers of both families and for each port,
// permits on the adapter `adapter`, on loopback and for this program's
// file, and a hard block of the rest. Fails with "program file: %w", the
// session's opening error, "begin: %w", "sublayer: %w", "filter: %w" or
// "commit: %w"; a failure leaves no filter. Dropping the session removes
// them all.
Result<std::unique_ptr<FilterSession>> blockDnsOutside(HostPort& host, Luid adapter);

}  // namespace orlinq::net
