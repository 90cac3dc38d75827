/*
 * Keeps a network host in plain vectors and maps, so that code written against HostPort can run
 * without changing the real machine. Operations that reach the fake pass through enter first,
 * which logs the call and may fail it, and only then read or change the state; an injected failure
 * therefore skips the operation's own change. Interfaces, routes and addresses are tied together
 * by LUID. Registry keys, watches and filter sessions refer back to the host, and the last two
 * also update it when destroyed, so the host must outlive them.
 */
#include "net/testing/fake_host.h"

#include <algorithm>

namespace orlinq::net::testutil {
namespace {

// Compares the fields one by one and leaves out native, which plainRow also drops before a row is
// stored.
bool sameRow(const IpInterfaceRow& a, const IpInterfaceRow& b) {
  return a.luid == b.luid && a.family == b.family && a.metric == b.metric &&
         a.useAutomaticMetric == b.useAutomaticMetric && a.mtu == b.mtu &&
         a.routerDiscovery == b.routerDiscovery && a.dadTransmits == b.dadTransmits &&
         a.weakHostSend == b.weakHostSend;
}

IpInterfaceRow plainRow(const IpInterfaceRow& r) {
  IpInterfaceRow out = r;
  out.native.reset();
  return out;
}

// Writes go straight into the host's registry map under the path the key was opened with; nothing
// is buffered until the key closes.
class FakeKey final : public RegistryKey {
 public:
  FakeKey(FakeHost& host, std::string path) : host_(host), path_(std::move(path)) {}
  Status setString(const std::string& name, const std::string& value) override {
    if (auto e = host_.enter({Op::SetRegistryValue, {}, Family::v4, std::nullopt, name})) return *e;
    host_.state.registry[path_][name] = value;
    return {};
  }
  Status setDword(const std::string& name, std::uint32_t value) override {
    if (auto e = host_.enter({Op::SetRegistryValue, {}, Family::v4, std::nullopt, name})) return *e;
    // The prefix keeps the types apart: the number 5 is stored as "dword:5" and so differs from
    // the string "5".
    host_.state.registry[path_][name] = "dword:" + std::to_string(value);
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
        dnsRegistration == o.dnsRegistration && ip.size() == o.ip.size()))
    return false;
  // The sizes are known to be equal here, so finding each family of this side in the other proves
  // that both have the same families.
  for (const auto& [family, row] : ip) {
    auto it = o.ip.find(family);
    if (it == o.ip.end() || !sameRow(row, it->second)) return false;
  }
  return true;
}

// Routes and addresses are matched in any order, but repeated entries still count. The size checks
// must come before is_permutation, which is given no end for the second range and would read past
// it if that were shorter. The other lists must agree in order too.
bool FakeState::operator==(const FakeState& o) const {
  return interfaces == o.interfaces && registry == o.registry && notices == o.notices &&
         sublayers == o.sublayers && filters == o.filters && filterSessions == o.filterSessions &&
         watches == o.watches && unreachable == o.unreachable &&
         routes.size() == o.routes.size() && addresses.size() == o.addresses.size() &&
         std::is_permutation(routes.begin(), routes.end(), o.routes.begin()) &&
         std::is_permutation(addresses.begin(), addresses.end(), o.addresses.begin());
}

// Prints a selection of the compared fields: states that differ only in an interface GUID, the
// octet counters or a sublayer's weight print alike.
void PrintTo(const FakeState& s, std::ostream* os) {
  std::ostream& o = *os;
  for (const FakeInterface& i : s.interfaces) {
    o << "\n  interface " << i.luid.value << " \"" << i.name << "\" index " << i.ifIndex << " status " << i.operStatus
      << " dns registration " << i.dnsRegistration;
    for (const auto& [f, r] : i.ip)
      o << "\n    " << (f == Family::v4 ? "v4" : "v6") << " mtu " << r.mtu << " metric " << r.metric
        << (r.useAutomaticMetric ? " (automatic)" : "") << " router discovery " << r.routerDiscovery << " dad "
        << r.dadTransmits << " weak host send " << r.weakHostSend;
    for (const auto& [f, d] : i.dns)
      o << "\n    dns " << (f == Family::v4 ? "v4" : "v6") << " \"" << d.nameServer << "\" \"" << d.searchList << "\"";
  }
  for (const FakeRoute& r : s.routes)
    o << "\n  route " << r.destination.str() << " via " << r.nextHop.str() << " on " << r.luid.value << " metric "
      << r.metric;
  for (const FakeAddress& a : s.addresses) o << "\n  address " << a.address.str() << " on " << a.luid.value;
  for (const auto& [key, values] : s.registry)
    for (const auto& [name, value] : values) o << "\n  registry " << key << " " << name << " = " << value;
  for (const std::string& n : s.notices) o << "\n  notice " << n;
  for (const FakeSublayer& l : s.sublayers) o << "\n  sublayer \"" << l.name << "\" of session " << l.session;
  for (const FakeFilter& f : s.filters) o << "\n  filter \"" << f.rule.name << "\" of session " << f.session;
  for (const IPPrefix& p : s.unreachable) o << "\n  unreachable " << p.str();
  o << "\n  filter sessions " << s.filterSessions << ", watches " << s.watches << "\n";
}

// The pointer goes into the interfaces vector, so it holds only until an interface is added or
// removed. Null means no such LUID.
FakeInterface* FakeState::find(Luid luid) {
  for (auto& i : interfaces)
    if (i.luid == luid) return &i;
  return nullptr;
}

// Works on a copy and leaves this state alone. DNS settings and IP rows live inside the interface
// and go with it, while registry values, notices and filters stay.
FakeState FakeState::without(Luid luid) const {
  FakeState s = *this;
  std::erase_if(s.interfaces, [&](const FakeInterface& i) { return i.luid == luid; });
  std::erase_if(s.routes, [&](const FakeRoute& r) { return r.luid == luid; });
  std::erase_if(s.addresses, [&](const FakeAddress& a) { return a.luid == luid; });
  return s;
}

// Sets the interface up directly, without passing enter, so it is neither logged nor failed. The
// returned reference allows further changes, but adding another interface may invalidate it.
FakeInterface& FakeHost::addInterface(std::uint64_t luid, std::string name, std::uint32_t metric) {
  FakeInterface i;
  i.luid = Luid{luid};
  // Indexes follow the order of adding and start at 1, so the first interface gets 1 and the
  // second 2.
  i.ifIndex = std::uint32_t(state.interfaces.size() + 1);
  i.name = std::move(name);
  // Derived from the LUID so that interfaces can be told apart by GUID: LUID 5 gives a first field
  // of 0xA0000005 and a last byte of 5.
  i.guid = Guid{std::uint32_t(0xA0000000 + luid), 0x1234, 0xabcd, {1, 2, 3, 4, 5, 6, 7, std::uint8_t(luid)}};
  for (Family f : {Family::v4, Family::v6}) i.ip[f] = IpInterfaceRow{i.luid, f, metric, true, 1500, {}};
  state.interfaces.push_back(std::move(i));
  return state.interfaces.back();
}

// Appends the row unchecked: the interface need not exist and a duplicate is not refused, unlike
// in addRoute. Both texts must parse, since the results are dereferenced directly.
void FakeHost::addRouteRow(std::uint64_t luid, std::string_view destination, std::string_view nextHop,
                           std::uint32_t metric) {
  state.routes.push_back({Luid{luid}, *parsePrefix(destination), *parseIP(nextHop), metric});
}

void FakeHost::fail(Op op, std::string text, std::optional<std::string> only) {
  // Handlers form a chain. The newest is asked first and passes on what it does not match, so
  // several failures can be active together, and for the same call the latest text wins.
  auto previous = before;
  before = [=](const Call& c) -> std::optional<Error> {
    // With only given, a call that carries no destination never matches. The comparison is on the
    // text form, so only must be spelled as str() writes it.
    if (c.op == op && (!only || (c.destination && c.destination->str() == *only))) return Error(text);
    return previous ? previous(c) : std::nullopt;
  };
}

std::optional<Error> FakeHost::enter(Call call) {
  // Logged before the handler is asked, so calls that fail are in the log as well. Callers look up
  // interfaces only after this returns, because the handler may change the state and leave an
  // earlier pointer dangling.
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
  // An interface without an IP interface of the family (IPv6 off) takes no
  // route of it.
  FakeInterface* i = state.find(route.luid);
  if (!i || !i->ip.count(familyOf(route.destination.addr))) return notFoundError();
  FakeRoute r{route.luid, route.destination, route.nextHop, route.metric};
  // A route is identified by interface, destination and next hop. The metric is not part of it:
  // adding a held route again with metric 5 instead of 0 is refused, not treated as an update.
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
  return notFoundError();
}

// Matches by the same three fields as addRoute, so a row whose metric has changed since it was
// fetched still finds its route.
Status FakeHost::deleteRoute(const Route& fetched) {
  if (auto e = enter({Op::DeleteRoute, fetched.luid, familyOf(fetched.destination.addr), fetched.destination}))
    return *e;
  auto it = std::find_if(state.routes.begin(), state.routes.end(), [&](const FakeRoute& x) {
    return x.luid == fetched.luid && x.destination == fetched.destination && x.nextHop == fetched.nextHop;
  });
  if (it == state.routes.end()) return notFoundError();
  state.routes.erase(it);
  return {};
}

Result<InterfaceRow> FakeHost::interfaceRow(Luid luid) {
  if (auto e = enter({Op::InterfaceRow, luid})) return *e;
  FakeInterface* i = state.find(luid);
  if (!i) return notFoundError();
  return InterfaceRow{i->operStatus, i->inOctets, i->outOctets};
}

Result<IpInterfaceRow> FakeHost::ipInterface(Luid luid, Family family) {
  if (auto e = enter({Op::IpInterface, luid, family})) return *e;
  FakeInterface* i = state.find(luid);
  // The count check must come before the subscript below, which would otherwise insert an empty
  // row and make the interface appear to have that family.
  if (!i || !i->ip.count(family)) return notFoundError();
  return i->ip[family];
}

Status FakeHost::setIpInterface(const IpInterfaceRow& row) {
  if (auto e = enter({Op::SetIpInterface, row.luid, row.family})) return *e;
  FakeInterface* i = state.find(row.luid);
  if (!i || !i->ip.count(row.family)) return notFoundError();
  // Replaces the whole row. A caller that wants to change one field has to start from the row
  // ipInterface returned, or the other fields are overwritten too.
  i->ip[row.family] = plainRow(row);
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
  FakeInterface* i = state.find(luid);
  if (!i || !i->ip.count(familyOf(address.addr))) return notFoundError();
  // The prefix length is ignored: an address held as /32 cannot be added to the same interface
  // again as /24. On another interface it can.
  for (const FakeAddress& a : state.addresses)
    if (a.luid == luid && a.address.addr == address.addr) return Error(kExists);
  state.addresses.push_back({luid, address});
  return {};
}

Status FakeHost::deleteUnicastAddress(const UnicastAddress& row) {
  if (auto e = enter({Op::DeleteUnicastAddress, row.luid, familyOf(row.address.addr), row.address})) return *e;
  // Matches without the prefix length, as addUnicastAddress does, and the number erased tells
  // success from an address that was not there.
  auto n = std::erase_if(state.addresses, [&](const FakeAddress& a) {
    return a.luid == row.luid && a.address.addr == row.address.addr;
  });
  return n ? Status() : Status(notFoundError());
}

Result<Luid> FakeHost::luidFromIndex(std::uint32_t ifIndex) {
  if (auto e = enter({Op::LuidFromIndex})) return *e;
  for (const auto& i : state.interfaces)
    if (i.ifIndex == ifIndex) return i.luid;
  // Index and GUID lookups fail with this text instead of notFoundError, so a caller that tests
  // for the not-found code sees a different error.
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
  // dnsApi is not consulted here; it only changes what hasInterfaceDnsSettings answers, and it is
  // up to the caller to ask that first.
  if (auto e = enter({Op::SetInterfaceDnsSettings})) return *e;
  const Family family = settings.ipv6 ? Family::v6 : Family::v4;
  for (auto& i : state.interfaces) {
    if (i.guid == guid) {
      if (!i.ip.count(family)) return notFoundError();
      // Settings are kept per family and replaced whole, so setting IPv6 servers leaves the IPv4
      // entry as it was.
      i.dns[family] = settings;
      return {};
    }
  }
  return notFoundError();
}

Result<std::unique_ptr<RegistryKey>> FakeHost::openRegistryKey(const std::string& path) {
  if (auto e = enter({Op::OpenRegistryKey, {}, Family::v4, std::nullopt, path})) return *e;
  // The subscript creates the key even if no value is ever written, so merely opening a key makes
  // the state compare unequal to one where it was not opened.
  state.registry[path];
  return std::unique_ptr<RegistryKey>(new FakeKey(*this, path));
}

Status FakeHost::notifyParamChange(const std::string& name) {
  if (auto e = enter({Op::NotifyParamChange, {}, Family::v4, std::nullopt, name})) return *e;
  state.notices.push_back(name);
  return {};
}

}  // namespace orlinq::net::testutil

namespace orlinq::net::testutil {

// Stands outside the unnamed namespace because FakeHost names it as a friend; a class inside would
// be a different type without access to watchMu_ and watchers_.
class FakeWatch final : public Watch {
 public:
  FakeWatch(FakeHost& host, int id) : host_(host), id_(id) {}
  ~FakeWatch() override {
    // Waits for a callback running on another thread, so none is still running once the watch is
    // gone. The mutex is recursive, which lets a callback end its own watch without deadlock.
    std::lock_guard lock(host_.watchMu_);
    host_.watchers_.erase(id_);
    // Balances the increment in watchChanges, not one in the constructor.
    --host_.state.watches;
  }

 private:
  FakeHost& host_;
  int id_;
};

namespace {

// A dynamic session: additions wait in the transaction until commit; what
// the session added leaves the table when it closes.
class FakeFilterSession final : public FilterSession {
 public:
  FakeFilterSession(FakeHost& host, int id) : host_(host), id_(id) { ++host_.state.filterSessions; }
  ~FakeFilterSession() override {
    --host_.state.filterSessions;
    // Removes by session number, so what other open sessions added stays. Additions still pending
    // were never in the host's tables and vanish with this object.
    std::erase_if(host_.state.filters, [&](const FakeFilter& f) { return f.session == id_; });
    std::erase_if(host_.state.sublayers, [&](const FakeSublayer& l) { return l.session == id_; });
  }
  Status begin() override {
    if (auto e = host_.enter({Op::BeginFilters})) return *e;
    if (inTransaction_) return Error("The call must be made within an explicit transaction.");
    inTransaction_ = true;
    return {};
  }
  Status commit() override {
    // A failure injected here returns before anything is touched: the transaction stays open with
    // its additions pending, and commit can be called again.
    if (auto e = host_.enter({Op::CommitFilters})) return *e;
    if (!inTransaction_) return Error("The call must be made within an explicit transaction.");
    inTransaction_ = false;
    for (auto& l : pendingLayers_) host_.state.sublayers.push_back(l);
    for (auto& f : pendingFilters_) host_.state.filters.push_back(f);
    pendingLayers_.clear();
    pendingFilters_.clear();
    return {};
  }
  Status addSublayer(const Guid& key, const std::string& name, std::uint16_t weight) override {
    if (auto e = host_.enter({Op::AddSublayer, {}, Family::v4, std::nullopt, name})) return *e;
    FakeSublayer l{key, name, weight, id_};
    // Outside a transaction the sublayer takes effect at once.
    if (inTransaction_) pendingLayers_.push_back(l);
    else host_.state.sublayers.push_back(l);
    return {};
  }
  Status addFilter(const Guid& sublayer, const FilterRule& rule) override {
    // The call log gets the rule's local interface as its LUID, or an empty LUID if the rule names
    // none.
    if (auto e = host_.enter({Op::AddFilter, rule.localInterface.value_or(Luid{}), Family::v4, std::nullopt,
                              rule.name}))
      return *e;
    auto known = [&](const std::vector<FakeSublayer>& v) {
      return std::any_of(v.begin(), v.end(), [&](const FakeSublayer& l) { return l.key == sublayer; });
    };
    // Pending sublayers count too, so a sublayer and its filters can go into one transaction,
    // provided the sublayer is added first. Committed sublayers of other sessions are accepted as
    // well.
    if (!known(host_.state.sublayers) && !known(pendingLayers_)) return Error("The sublayer does not exist.");
    FakeFilter f{sublayer, rule, id_};
    if (inTransaction_) pendingFilters_.push_back(f);
    else host_.state.filters.push_back(f);
    return {};
  }

 private:
  FakeHost& host_;
  int id_;
  bool inTransaction_ = false;
  std::vector<FakeSublayer> pendingLayers_;
  std::vector<FakeFilter> pendingFilters_;
};

}  // namespace

void FakeHost::notifyChange() {
  std::lock_guard lock(watchMu_);
  // Callbacks may start or end watches on this thread, which changes watchers_; looping over a
  // copy keeps the iteration valid.
  auto copy = watchers_;
  for (auto& [id, fn] : copy) fn();
}

Status FakeHost::setInterfaceDnsRegistration(const Guid& guid, bool enabled) {
  if (auto e = enter({Op::SetDnsRegistration})) return *e;
  for (auto& i : state.interfaces) {
    if (i.guid == guid) {
      // One flag per interface, whatever the family, so no IP row is required.
      i.dnsRegistration = enabled;
      return {};
    }
  }
  return notFoundError();
}

Result<std::unique_ptr<Watch>> FakeHost::watchChanges(std::function<void()> onChange) {
  if (auto e = enter({Op::WatchChanges})) return *e;
  // Taken only after enter, so the before handler does not run under the lock. The callback and
  // the watch count then change together.
  std::lock_guard lock(watchMu_);
  const int id = nextWatch_++;
  watchers_[id] = std::move(onChange);
  ++state.watches;
  return std::unique_ptr<Watch>(new FakeWatch(*this, id));
}

Status FakeHost::setUnicastInterface(std::intptr_t socket, Family family, std::uint32_t ifIndex) {
  if (auto e = enter({Op::SetUnicastInterface, {}, family})) return *e;
  // Kept outside FakeState, as are the DNS flush count and the call log, so comparing states does
  // not show it. Repeated settings for one socket are all kept, in order.
  socketOptions.push_back({socket, family, ifIndex});
  return {};
}

Status FakeHost::flushDnsCache() {
  if (auto e = enter({Op::FlushDnsCache})) return *e;
  ++dnsFlushes;
  return {};
}

Result<std::unique_ptr<FilterSession>> FakeHost::openFilterSession() {
  if (auto e = enter({Op::OpenFilterSession})) return *e;
  // Numbers start at 1. Rows a test puts in by hand with the default session 0 therefore survive
  // the closing of any session.
  return std::unique_ptr<FilterSession>(new FakeFilterSession(*this, ++nextSession_));
}

Result<std::string> FakeHost::programPath() {
  if (auto e = enter({Op::ProgramPath})) return *e;
  return program;
}

Status FakeHost::addUnreachableRoute(const IPPrefix& destination) {
  // With the feature off the base class answers and enter is skipped, so the call is neither
  // logged nor open to an injected failure.
  if (!unreachableRoutes) return HostPort::addUnreachableRoute(destination);
  if (auto e = enter({Op::AddUnreachableRoute, {}, familyOf(destination.addr), destination})) return *e;
  if (std::find(state.unreachable.begin(), state.unreachable.end(), destination) != state.unreachable.end())
    return Error("File exists");
  state.unreachable.push_back(destination);
  return {};
}

Result<bool> FakeHost::deleteUnreachableRoute(const IPPrefix& destination) {
  if (!unreachableRoutes) return HostPort::deleteUnreachableRoute(destination);
  if (auto e = enter({Op::DeleteUnreachableRoute, {}, familyOf(destination.addr), destination})) return *e;
  // An absent route is not an error: the result is false, and true means that something was
  // removed.
  return std::erase(state.unreachable, destination) > 0;
}

}  // namespace orlinq::net::testutil
