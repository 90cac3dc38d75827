#include "net/ipv6_block.h"

#include <array>

#include "common/log.h"
#include "net/filter_set.h"

namespace orlinq::net {
namespace {

JournalSetting record(const IPPrefix& p) { return {JournalSetting::Kind::unreachableRoute, Luid{}, Family::v6, p}; }

std::array<IPPrefix, 2> halves() {
  std::array<std::uint8_t, 16> high{};
  high[0] = 0x80;
  return {IPPrefix{IPAddr::v6({}), 1}, IPPrefix{IPAddr::v6(high), 1}};
}

// At the IPv6 connect and receive-accept layers: permits for loopback, the
// link and this program's file, and a hard block of the rest.
Result<std::unique_ptr<FilterSession>> ipv6Filters(HostPort& host) {
  const Sublayer sublayer{kIpv6FilterSublayer, "Orlinq IPv6", kIpv6FilterSublayerWeight};
  return openFilterSet(host, sublayer, [](const std::string& program) {
    std::vector<FilterRule> rules;
    for (FilterLayer layer : {FilterLayer::connectV6, FilterLayer::recvAcceptV6}) {
      auto rule = [layer](const char* name, bool permit, std::uint8_t weight) {
        FilterRule r;
        r.name = name;
        r.layer = layer;
        r.permit = permit;
        r.weight = weight;
        return r;
      };
      FilterRule loopback = rule("Orlinq IPv6 over loopback", true, 15);
      loopback.loopback = true;
      FilterRule linkLocal = rule("Orlinq IPv6 on the link", true, 15);
      linkLocal.remoteAddress = *parsePrefix("fe80::/10");
      FilterRule linkMulticast = linkLocal;
      linkMulticast.remoteAddress = *parsePrefix("ff02::/16");
      FilterRule helper = rule("Orlinq IPv6 of the helper", true, 14);
      helper.program = program;
      FilterRule block = rule("Orlinq IPv6 outside the tunnel", false, 0);
      block.hard = true;
      rules.insert(rules.end(), {loopback, linkLocal, linkMulticast, helper, block});
    }
    return rules;
  });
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
  auto block = std::make_unique<Ipv6Block>(host, journal);
  if (!host.hasUnreachableRoutes()) {
    auto filters = ipv6Filters(host);
    if (!filters) return filters.error().wrap("block ipv6 outside the tunnel");
    block->filters_ = std::move(*filters);
    log::line("the adapter has no IPv6: IPv6 is blocked outside the tunnel");
    return block;
  }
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
