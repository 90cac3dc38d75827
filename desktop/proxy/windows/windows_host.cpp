#include "proxy/windows/windows_host.h"

#include <span>
#include <vector>

#include "common/log.h"
#include "net/adapter.h"
#include "net/dns_filter.h"
#include "net/interface.h"
#include "net/ipv6_block.h"

namespace orlinq::proxy {
namespace {

constexpr net::Family kFamilies[] = {net::Family::v4, net::Family::v6};
constexpr int kErrorFileNotFound = 2;     // ERROR_FILE_NOT_FOUND

net::Luid luidOf(InterfaceId id) { return net::Luid{id}; }
using Kind = net::JournalSetting::Kind;
IPAddr noNextHop(const IPAddr& a) { return a.is4() ? IPAddr() : IPAddr::v6({}); }
net::Route netRoute(const Route& r) {
  return net::Route{luidOf(r.iface), r.destination, noNextHop(r.destination.addr), r.metric, {}};
}

template <class T>
class Holding final : public HostHold {
 public:
  explicit Holding(std::unique_ptr<T> held) : held_(std::move(held)) {}

 private:
  std::unique_ptr<T> held_;
};

// Weak-host sending switched off on the families listed; back on when
// dropped (a family whose row cannot be written then is left as it is),
// and cleared from the journal.
class StrongSend final : public HostHold {
 public:
  StrongSend(net::HostPort& net, net::Luid luid, net::Journal* journal) : net_(net), luid_(luid), journal_(journal) {}
  ~StrongSend() override {
    for (net::Family f : switched_) {
      auto row = net_.ipInterface(luid_, f);
      if (row) {
        row->weakHostSend = true;
        (void)net_.setIpInterface(*row);
      }
      if (journal_) (void)journal_->remove(record(f));
    }
  }
  net::JournalSetting record(net::Family f) const { return {Kind::weakHostOff, luid_, f, {}}; }
  std::vector<net::Family> switched_;

 private:
  net::HostPort& net_;
  net::Luid luid_;
  net::Journal* journal_;
};

}  // namespace

WindowsHost::WindowsHost(std::shared_ptr<net::HostPort> net, std::shared_ptr<AdapterOpener> adapters, Pause pause,
                         std::shared_ptr<net::Journal> journal)
    : net_(std::move(net)), adapters_(std::move(adapters)), pause_(std::move(pause)), journal_(std::move(journal)) {}

void WindowsHost::record(const net::JournalSetting& s) {
  if (journal_) (void)journal_->add(s);
}

void WindowsHost::unrecord(const net::JournalSetting& s) {
  if (journal_) (void)journal_->remove(s);
}

Result<std::unique_ptr<TunDevice>> WindowsHost::openTun(const std::string& name) {
  auto device = adapters_->open(name);
  if (device) {
    ownAdapter_ = (*device)->id();
    noIpv6_ = 0;
  }
  return device;
}

Result<uint32_t> WindowsHost::mtu(InterfaceId iface) {
  auto row = net_->ipInterface(luidOf(iface), net::Family::v4);
  if (!row) return row.error();
  return row->mtu;
}

Result<bool> WindowsHost::skipFamily(InterfaceId iface, net::Family f, const Error& readError) {
  // Read after the IPv4 row: "not found" for IPv6 is an adapter without it.
  if (f != net::Family::v6 || !net::notFound(readError)) return readError;
  if (noIpv6_.exchange(iface) != iface)
    log::line("proxy: the adapter has no IPv6: its IPv6 settings, DNS servers and routes are skipped");
  return true;
}

bool WindowsHost::withoutIpv6(InterfaceId iface, const IPAddr& a) const { return a.is6() && noIpv6_ == iface; }

Status WindowsHost::setMtu(InterfaceId iface, uint32_t mtu) {
  for (net::Family f : kFamilies) {
    auto row = net_->ipInterface(luidOf(iface), f);
    if (!row) {
      if (auto skip = skipFamily(iface, f, row.error()); !skip) return skip.error();
      continue;
    }
    row->mtu = mtu;
    if (auto st = net_->setIpInterface(*row); !st) return st;
  }
  return {};
}

Status WindowsHost::tuneAdapter(InterfaceId iface) {
  for (net::Family f : kFamilies) {
    auto row = net_->ipInterface(luidOf(iface), f);
    if (!row) {
      if (auto skip = skipFamily(iface, f, row.error()); !skip) return skip.error();
      continue;
    }
    row->routerDiscovery = false;
    row->dadTransmits = 0;
    row->useAutomaticMetric = false;
    row->metric = 0;
    if (auto st = net_->setIpInterface(*row); !st) return st;
  }
  if (auto st = net::setDnsRegistration(*net_, luidOf(iface), false); !st)
    return st.error().wrap("dns registration");
  return {};
}

Result<bool> WindowsHost::addAddress(InterfaceId iface, const IPPrefix& address) {
  if (withoutIpv6(iface, address.addr)) return false;
  const net::Luid luid = luidOf(iface);
  auto rows = net_->unicastAddresses(net::familyOf(address.addr));
  if (!rows) return rows.error();
  bool present = false;
  for (const net::UnicastAddress& r : *rows) {
    if (r.luid != luid) continue;
    if (r.address == address) {
      present = true;
    } else if (address.addr.is4()) {
      if (auto st = net_->deleteUnicastAddress(r); !st) return st.error().wrap("remove " + r.address.str());
    }
  }
  if (present) return false;
  const net::JournalSetting added{Kind::address, luid, net::familyOf(address.addr), address};
  record(added);
  if (auto st = net_->addUnicastAddress(luid, address); !st) {
    unrecord(added);
    return st.error();
  }
  return true;
}

Status WindowsHost::removeAddress(InterfaceId iface, const IPPrefix& address) {
  const net::JournalSetting added{Kind::address, luidOf(iface), net::familyOf(address.addr), address};
  auto rows = net_->unicastAddresses(net::familyOf(address.addr));
  if (!rows) return rows.error();
  for (const net::UnicastAddress& r : *rows) {
    if (r.luid != luidOf(iface) || r.address != address) continue;
    Status st = net_->deleteUnicastAddress(r);
    unrecord(added);
    return st;
  }
  unrecord(added);
  return Error("no such address");
}

Result<bool> WindowsHost::addRoute(const Route& route) {
  if (withoutIpv6(route.iface, route.destination.addr)) return false;
  const net::Route r = netRoute(route);
  if (net_->fetchRoute(r.luid, r.destination, r.nextHop)) return false;
  if (journal_) (void)journal_->add(std::span(&r, 1));
  if (auto st = net_->addRoute(r); !st) {
    if (journal_) (void)journal_->remove(std::span(&r, 1));
    return st.error();
  }
  return true;
}

Status WindowsHost::removeRoute(const Route& route) {
  const net::Route r = netRoute(route);
  Status st = net::removeRoute(*net_, r);
  if (journal_) (void)journal_->remove(std::span(&r, 1));
  return st;
}

Status WindowsHost::setDns(InterfaceId iface, const std::vector<IPAddr>& servers) {
  for (net::Family f : kFamilies) {
    if (f == net::Family::v6 && noIpv6_ == iface) continue;
    if (!servers.empty()) record({Kind::dnsServers, luidOf(iface), f, {}});
    if (auto st = net::setDnsServers(*net_, luidOf(iface), f, servers); !st) return st;
  }
  return {};
}

Status WindowsHost::clearDns(InterfaceId iface) {
  Status st = setDns(iface, {});
  if (st)
    for (net::Family f : kFamilies) unrecord({Kind::dnsServers, luidOf(iface), f, {}});
  return st;
}

Result<std::unique_ptr<HostHold>> WindowsHost::blockDnsOutside(InterfaceId iface) {
  auto session = net::blockDnsOutside(*net_, luidOf(iface));
  if (!session) return session.error();
  return std::unique_ptr<HostHold>(new Holding<net::FilterSession>(std::move(*session)));
}

Result<std::unique_ptr<HostHold>> WindowsHost::blockIpv6Outside(InterfaceId iface) {
  auto block = net::keepIpv6In(*net_, luidOf(iface), journal_.get());
  if (!block) return block.error();
  if (!*block) return std::unique_ptr<HostHold>();
  return std::unique_ptr<HostHold>(new Holding<net::Ipv6Block>(std::move(*block)));
}

Result<std::optional<PhysicalInterface>> WindowsHost::bestDefaultInterface(std::string_view) {
  auto adapters = net_->adapters();
  if (!adapters) return adapters.error();
  struct Known {
    net::Luid luid;
    const net::AdapterEntry* entry;
  };
  std::vector<Known> known;
  for (const net::AdapterEntry& a : *adapters) {
    auto luid = net_->luidFromIndex(a.ifIndex);
    if (!luid) continue;
    known.push_back({*luid, &a});
  }
  const net::Luid excluded{ownAdapter_.load()};

  std::optional<net::Luid> best;
  uint32_t bestSum = 0;
  for (net::Family f : kFamilies) {
    auto table = net_->routeTable(f);
    if (!table) return table.error();
    for (const net::Route& r : *table) {
      if (r.destination.bits != 0 || (excluded.value != 0 && r.luid == excluded)) continue;
      auto row = net_->interfaceRow(r.luid);
      if (!row || row->operStatus != net::kOperUp) continue;
      auto ip = net_->ipInterface(r.luid, f);
      if (!ip) continue;
      const uint32_t sum = r.metric + ip->metric;
      if (best && sum >= bestSum) continue;
      best = r.luid;
      bestSum = sum;
    }
  }
  if (!best) return std::optional<PhysicalInterface>();
  for (const Known& k : known) {
    if (k.luid == *best)
      return std::optional<PhysicalInterface>(PhysicalInterface{best->value, k.entry->ifIndex, k.entry->friendlyName});
  }
  return Error("the interface of the best default route is not in the adapter list");
}

Result<std::unique_ptr<HostHold>> WindowsHost::watchRoutes(std::function<void()> onChange) {
  auto watch = net_->watchChanges(std::move(onChange));
  if (!watch) return watch.error();
  return std::unique_ptr<HostHold>(new Holding<net::Watch>(std::move(*watch)));
}

Status WindowsHost::bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) {
  auto st = net_->setUnicastInterface(socket, ipv6 ? net::Family::v6 : net::Family::v4, iface.index);
  if (!st) return st.error().wrap("bind to " + iface.name);
  return {};
}

bool WindowsHost::notFound(const Error& e) const {
  return net::notFound(e) || e.code() == kErrorFileNotFound;
}

Result<std::unique_ptr<HostHold>> WindowsHost::strongHostSend(const PhysicalInterface& iface) {
  auto hold = std::make_unique<StrongSend>(*net_, luidOf(iface.id), journal_.get());
  for (net::Family f : kFamilies) {
    auto row = net_->ipInterface(luidOf(iface.id), f);
    if (!row) continue;  // the interface does not speak this family
    if (!row->weakHostSend) continue;
    row->weakHostSend = false;
    record(hold->record(f));
    if (auto st = net_->setIpInterface(*row); !st) {
      unrecord(hold->record(f));
      return st.error();  // the hold gives back what it took
    }
    hold->switched_.push_back(f);
  }
  return std::unique_ptr<HostHold>(std::move(hold));
}

}  // namespace orlinq::proxy
