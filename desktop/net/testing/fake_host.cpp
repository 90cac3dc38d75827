#include "net/testing/fake_host.h"

#include <algorithm>

namespace orlinq::net::testutil {
namespace {

bool sameRow(const IpInterfaceRow& a, const IpInterfaceRow& b) {
  return a.luid == b.luid && a.family == b.family && a.metric == b.metric &&
         a.useAutomaticMetric == b.useAutomaticMetric && a.mtu == b.mtu;
}

class FakeKey final : public RegistryKey {
 public:
  FakeKey(FakeHost& host, std::string path) : host_(host), path_(std::move(path)) {}
  Status setString(const std::string& name, const std::string& value) override {
    if (auto e = host_.enter({Op::SetRegistryValue, {}, Family::v4, std::nullopt, name})) return *e;
    host_.state.registry[path_][name] = value;
    return {};
  }

 private:
  FakeHost& host_;
  std::string path_;
};

}  // namespace

bool FakeInterface::operator==(const FakeInterface& o) const {
  if (!(luid == o.luid && ifIndex == o.ifIndex && name == o.name && guid == o.guid &&
        operStatus == o.operStatus && inOctets == o.inOctets && outOctets == o.outOctets && dns == o.dns &&
        ip.size() == o.ip.size()))
    return false;
  for (const auto& [family, row] : ip) {
    auto it = o.ip.find(family);
    if (it == o.ip.end() || !sameRow(row, it->second)) return false;
  }
  return true;
}

bool FakeState::operator==(const FakeState& o) const {
  return interfaces == o.interfaces && registry == o.registry && notices == o.notices &&
         routes.size() == o.routes.size() && addresses.size() == o.addresses.size() &&
         std::is_permutation(routes.begin(), routes.end(), o.routes.begin()) &&
         std::is_permutation(addresses.begin(), addresses.end(), o.addresses.begin());
}

FakeInterface* FakeState::find(Luid luid) {
  for (auto& i : interfaces)
    if (i.luid == luid) return &i;
  return nullptr;
}

FakeState FakeState::without(Luid luid) const {
  FakeState s = *this;
  std::erase_if(s.interfaces, [&](const FakeInterface& i) { return i.luid == luid; });
  std::erase_if(s.routes, [&](const FakeRoute& r) { return r.luid == luid; });
  std::erase_if(s.addresses, [&](const FakeAddress& a) { return a.luid == luid; });
  return s;
}

FakeInterface& FakeHost::addInterface(std::uint64_t luid, std::string name, std::uint32_t metric) {
  FakeInterface i;
  i.luid = Luid{luid};
  i.ifIndex = std::uint32_t(state.interfaces.size() + 1);
  i.name = std::move(name);
  i.guid = Guid{std::uint32_t(0xA0000000 + luid), 0x1234, 0xabcd, {1, 2, 3, 4, 5, 6, 7, std::uint8_t(luid)}};
  for (Family f : {Family::v4, Family::v6}) i.ip[f] = IpInterfaceRow{i.luid, f, metric, true, 1500, {}};
  state.interfaces.push_back(std::move(i));
  return state.interfaces.back();
}

void FakeHost::addRouteRow(std::uint64_t luid, std::string_view destination, std::string_view nextHop,
                           std::uint32_t metric) {
  state.routes.push_back({Luid{luid}, *parsePrefix(destination), *parseIP(nextHop), metric});
}

void FakeHost::fail(Op op, std::string text, std::optional<std::string> only) {
  auto previous = before;
  before = [=](const Call& c) -> std::optional<Error> {
    if (c.op == op && (!only || (c.destination && c.destination->str() == *only))) return Error(text);
    return previous ? previous(c) : std::nullopt;
  };
}

std::optional<Error> FakeHost::enter(Call call) {
  calls.push_back(call);
  return before ? before(calls.back()) : std::nullopt;
}

Result<std::vector<Route>> FakeHost::routeTable(Family family) {
  if (auto e = enter({Op::RouteTable, {}, family})) return *e;
  std::vector<Route> out;
  for (const FakeRoute& r : state.routes)
    if (familyOf(r.destination.addr) == family) out.push_back({r.luid, r.destination, r.nextHop, r.metric, {}});
  return out;
}

Status FakeHost::addRoute(const Route& route) {
  if (auto e = enter({Op::AddRoute, route.luid, familyOf(route.destination.addr), route.destination}))
    return *e;
  if (!state.find(route.luid)) return Error(kNotFound);
  FakeRoute r{route.luid, route.destination, route.nextHop, route.metric};
  for (const FakeRoute& x : state.routes)
    if (x.luid == r.luid && x.destination == r.destination && x.nextHop == r.nextHop) return Error(kExists);
  state.routes.push_back(r);
  return {};
}

Result<Route> FakeHost::fetchRoute(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) {
  if (auto e = enter({Op::FetchRoute, luid, familyOf(destination.addr), destination})) return *e;
  for (const FakeRoute& x : state.routes)
    if (x.luid == luid && x.destination == destination && x.nextHop == nextHop)
      return Route{x.luid, x.destination, x.nextHop, x.metric, {}};
  return Error(kNotFound);
}

Status FakeHost::deleteRoute(const Route& fetched) {
  if (auto e = enter({Op::DeleteRoute, fetched.luid, familyOf(fetched.destination.addr), fetched.destination}))
    return *e;
  auto it = std::find_if(state.routes.begin(), state.routes.end(), [&](const FakeRoute& x) {
    return x.luid == fetched.luid && x.destination == fetched.destination && x.nextHop == fetched.nextHop;
  });
  if (it == state.routes.end()) return Error(kNotFound);
  state.routes.erase(it);
  return {};
}

Result<InterfaceRow> FakeHost::interfaceRow(Luid luid) {
  if (auto e = enter({Op::InterfaceRow, luid})) return *e;
  FakeInterface* i = state.find(luid);
  if (!i) return Error(kNotFound);
  return InterfaceRow{i->operStatus, i->inOctets, i->outOctets};
}

Result<IpInterfaceRow> FakeHost::ipInterface(Luid luid, Family family) {
  if (auto e = enter({Op::IpInterface, luid, family})) return *e;
  FakeInterface* i = state.find(luid);
  if (!i || !i->ip.count(family)) return Error(kNotFound);
  return i->ip[family];
}

Status FakeHost::setIpInterface(const IpInterfaceRow& row) {
  if (auto e = enter({Op::SetIpInterface, row.luid, row.family})) return *e;
  FakeInterface* i = state.find(row.luid);
  if (!i || !i->ip.count(row.family)) return Error(kNotFound);
  i->ip[row.family] = IpInterfaceRow{row.luid, row.family, row.metric, row.useAutomaticMetric, row.mtu, {}};
  return {};
}

Result<std::vector<UnicastAddress>> FakeHost::unicastAddresses(Family family) {
  if (auto e = enter({Op::UnicastAddresses, {}, family})) return *e;
  std::vector<UnicastAddress> out;
  for (const FakeAddress& a : state.addresses)
    if (familyOf(a.address.addr) == family) out.push_back({a.luid, a.address, {}});
  return out;
}

Status FakeHost::addUnicastAddress(Luid luid, const IPPrefix& address) {
  if (auto e = enter({Op::AddUnicastAddress, luid, familyOf(address.addr), address})) return *e;
  if (!state.find(luid)) return Error(kNotFound);
  for (const FakeAddress& a : state.addresses)
    if (a.luid == luid && a.address.addr == address.addr) return Error(kExists);
  state.addresses.push_back({luid, address});
  return {};
}

Status FakeHost::deleteUnicastAddress(const UnicastAddress& row) {
  if (auto e = enter({Op::DeleteUnicastAddress, row.luid, familyOf(row.address.addr), row.address})) return *e;
  auto n = std::erase_if(state.addresses, [&](const FakeAddress& a) {
    return a.luid == row.luid && a.address.addr == row.address.addr;
  });
  return n ? Status() : Status(Error(kNotFound));
}

Result<Luid> FakeHost::luidFromIndex(std::uint32_t ifIndex) {
  if (auto e = enter({Op::LuidFromIndex})) return *e;
  for (const auto& i : state.interfaces)
    if (i.ifIndex == ifIndex) return i.luid;
  return Error("The parameter is incorrect.");
}

Result<Guid> FakeHost::guidFromLuid(Luid luid) {
  if (auto e = enter({Op::GuidFromLuid, luid})) return *e;
  FakeInterface* i = state.find(luid);
  if (!i) return Error("The parameter is incorrect.");
  return i->guid;
}

Result<std::vector<AdapterEntry>> FakeHost::adapters() {
  if (auto e = enter({Op::Adapters})) return *e;
  std::vector<AdapterEntry> out;
  for (const auto& i : state.interfaces) out.push_back({i.name, i.ifIndex});
  return out;
}

Status FakeHost::setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) {
  if (auto e = enter({Op::SetInterfaceDnsSettings})) return *e;
  for (auto& i : state.interfaces) {
    if (i.guid == guid) {
      i.dns[settings.ipv6 ? Family::v6 : Family::v4] = settings;
      return {};
    }
  }
  return Error(kNotFound);
}

Result<std::unique_ptr<RegistryKey>> FakeHost::openRegistryKey(const std::string& path) {
  if (auto e = enter({Op::OpenRegistryKey, {}, Family::v4, std::nullopt, path})) return *e;
  state.registry[path];
  return std::unique_ptr<RegistryKey>(new FakeKey(*this, path));
}

Status FakeHost::notifyParamChange(const std::string& name) {
  if (auto e = enter({Op::NotifyParamChange, {}, Family::v4, std::nullopt, name})) return *e;
  state.notices.push_back(name);
  return {};
}

}  // namespace orlinq::net::testutil
