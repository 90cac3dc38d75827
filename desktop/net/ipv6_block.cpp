#include "net/ipv6_block.h"

#include <array>

#include "common/log.h"

namespace orlinq::net {
namespace {

JournalSetting record(const IPPrefix& p) { return {JournalSetting::Kind::unreachableRoute, Luid{}, Family::v6, p}; }

std::array<IPPrefix, 2> halves() {
  std::array<std::uint8_t, 16> high{};
  high[0] = 0x80;
  return {IPPrefix{IPAddr::v6({}), 1}, IPPrefix{IPAddr::v6(high), 1}};
}

}  // namespace

Ipv6Block::~Ipv6Block() {
  for (const IPPrefix& p : placed_) {
    (void)host_.deleteUnreachableRoute(p);
    if (journal_) (void)journal_->remove(record(p));
  }
}

Result<std::unique_ptr<Ipv6Block>> keepIpv6In(HostPort& host, Luid tunnel, Journal* journal) {
  auto table = host.routeTable(Family::v6);
  // IPv6 off on the whole host: no table to read, nothing can leave.
  if (!table) return std::unique_ptr<Ipv6Block>();
  bool elsewhere = false;
  for (const Route& r : *table) elsewhere = elsewhere || (r.destination.bits == 0 && r.luid != tunnel);
  if (!elsewhere) return std::unique_ptr<Ipv6Block>();
  if (!host.hasUnreachableRoutes()) {
    log::line("the adapter has no IPv6 and this system cannot block IPv6 beside it: IPv6 may leave outside the tunnel");
    return std::unique_ptr<Ipv6Block>();
  }
  auto block = std::make_unique<Ipv6Block>(host, journal);
  for (const IPPrefix& p : halves()) {
    if (journal) (void)journal->add(record(p));
    if (auto st = host.addUnreachableRoute(p); !st) {
      if (journal) (void)journal->remove(record(p));
      return st.error().wrap("block ipv6 outside the tunnel: add unreachable " + p.str());
    }
    block->placed_.push_back(p);
  }
  log::line("the adapter has no IPv6: IPv6 is blocked outside the tunnel");
  return block;
}

}  // namespace orlinq::net
