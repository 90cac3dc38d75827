// IPv6 kept from leaving beside a tunnel that cannot carry it. When the
// tunnel's adapter has no IPv6 (disabled on it) while the host still has an
// IPv6 default route elsewhere, the tunnel's IPv6 routes cannot be placed,
// and without more every IPv6 connection would leave by the physical
// interface, outside the tunnel. The block puts the two IPv6 halves, ::/1
// and 8000::/1, in as unreachable routes: more specific than any default
// route, so such traffic fails at once, while routes more specific still
// (on-link prefixes) stay as they are.
#pragma once

#include <memory>
#include <vector>

#include "net/host.h"
#include "net/journal.h"

namespace orlinq::net {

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
};

// For a tunnel adapter `tunnel` without IPv6: null when no other interface
// has an IPv6 default route (nothing can leave), or when the host has no
// unreachable routes (Windows; IPv6 may then leave outside the tunnel, said
// in one log line); else the block ("block ipv6 outside the tunnel: %w";
// a failure leaves nothing placed). The journal, if given, must outlive
// the block.
Result<std::unique_ptr<Ipv6Block>> keepIpv6In(HostPort& host, Luid tunnel, Journal* journal);

}  // namespace orlinq::net
