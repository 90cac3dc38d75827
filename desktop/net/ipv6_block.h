// IPv6 kept from leaving beside a tunnel that cannot carry it. When the
// tunnel's adapter has no IPv6 (disabled on it) while the host still has an
// IPv6 default route elsewhere, the tunnel's IPv6 routes cannot be placed,
// and without more every IPv6 connection would leave by the physical
// interface, outside the tunnel. Where the host has unreachable routes
// (Linux), the block puts the two IPv6 halves, ::/1 and 8000::/1, in as
// such: more specific than any default route, so such traffic fails at
// once, while routes more specific still (on-link prefixes, the server's
// host route) stay as they are. Elsewhere (Windows) it is a set of
// filters in a dynamic filtering session: IPv6 connections and datagrams,
// out and in, are blocked but for loopback, the link (link-local
// addresses and link-scope multicast, which neighbours, router
// advertisements and DHCPv6 need) and this program's own sockets (its
// connection to the server).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/host.h"
#include "net/journal.h"

namespace orlinq::net {

// The sublayer the IPv6 filters live in, beside the DNS filters' own, and
// its weight: the highest, for the reasons the DNS filters have it (their
// blocks are hard too, so the order of the two does not matter).
inline constexpr Guid kIpv6FilterSublayer{
    0x2b7d94e3, 0x81c6, 0x4f0a, {0xa5, 0x3e, 0x17, 0xd0, 0x6c, 0x92, 0x5b, 0x48}};
inline constexpr std::uint16_t kIpv6FilterSublayerWeight = 0xFFFF;

// The unreachable routes placed, recorded in the journal before they were
// added; dropping the object removes them and clears the records.
class Ipv6Block {
 public:
  Ipv6Block(HostPort& host, Journal* journal) : host_(host), journal_(journal) {}
  ~Ipv6Block();
  Ipv6Block(const Ipv6Block&) = delete;
  Ipv6Block& operator=(const Ipv6Block&) = delete;

 private:
  friend Result<std::unique_ptr<Ipv6Block>> keepIpv6In(HostPort&, Luid, Journal*);
  HostPort& host_;
  Journal* journal_;
  std::vector<IPPrefix> placed_;
  // The filters, where the host has no unreachable routes. Not journaled:
  // the system removes a dynamic session's filters when the process ends,
  // however it ends.
  std::unique_ptr<FilterSession> filters_;
};

// For a tunnel adapter `tunnel` without IPv6: null when no other interface
// has an IPv6 default route (nothing can leave); else the block, with one
// log line. Fails with "block ipv6 outside the tunnel: %w", the routes
// then with "add unreachable PREFIX: %w", the filters with "program file:
// %w", the session's opening error, "begin: %w", "sublayer: %w", "filter:
// %w" or "commit: %w"; a failure leaves nothing placed. The journal, if
// given, must outlive the block.
Result<std::unique_ptr<Ipv6Block>> keepIpv6In(HostPort& host, Luid tunnel, Journal* journal);

}  // namespace orlinq::net
