// A new tunnel adapter's IP interfaces: waiting until Windows knows them,
// telling whether the adapter has IPv6 at all, and setting their MTU.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "net/host.h"

namespace orlinq::net {

// ERROR_NOT_FOUND: what Windows answers about an IP interface it does not
// know (yet, or for a family the adapter is not bound to).
inline constexpr int kErrorNotFound = 1168;

inline bool notFound(const Error& e) { return e.code() == kErrorNotFound; }

// Waits between two reads of a new adapter's rows.
using Pause = std::function<void(std::chrono::milliseconds)>;

// A new adapter's IPv4 row may answer "not found" for a moment after the
// adapter is made: it is read again after each pause, at most this many
// times in all.
inline constexpr int kAdapterReadAttempts = 16;
inline constexpr std::chrono::milliseconds kAdapterReadPause{1000};

// The smallest MTU an IPv6 link may have.
inline constexpr std::uint32_t kMinIpv6Mtu = 1280;

// Whether the interface has IPv6, the one test both engines use: its IPv6
// IP-interface row reads (true) or answers "not found" (false: IPv6 is off
// on the host or on the interface, or unbound from it); any other error is
// returned ("ipv6 interface: %w").
Result<bool> hasIpv6(HostPort& host, Luid luid);

// Waits for the adapter's IPv4 row, then gives hasIpv6: once the IPv4 row
// reads, "not found" for IPv6 means IPv6 is off on the host or unbound from
// the adapter (logged once). Fails with the last read's error when the IPv4 row never reads,
// or with any other error of either read.
Result<bool> waitForAdapter(HostPort& host, Luid luid, const Pause& pause);

// Sets the adapter's NlMtu to `mtu` for IPv4 and, when it has IPv6, for
// IPv6 ("ipv4 mtu: %w", "ipv6 mtu: %w"). An MTU below 1280 leaves the IPv6
// row as it is, with a log line: IPv6 cannot run on such a link.
Status setAdapterMtu(HostPort& host, Luid luid, std::uint32_t mtu, bool ipv6);

}  // namespace orlinq::net
