#include "net/linux/host_linux.h"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "net/adapter.h"
#include "net/linux/netlink.h"
#include "net/linux/route_monitor.h"

namespace orlinq::net {
namespace {

int af(Family f) { return f == Family::v4 ? AF_INET : AF_INET6; }

bool isZero(const IPAddr& a) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.bytes()[i]) return false;
  return true;
}

// The attributes of a message after its fixed part, by type.
std::vector<const nlattr*> attributes(const nlmsghdr* nlh, std::size_t fixedSize, int maxType) {
  struct Table {
    std::vector<const nlattr*> v;
  } t{std::vector<const nlattr*>(std::size_t(maxType) + 1)};
  mnl_attr_parse(nlh, unsigned(fixedSize), [](const nlattr* a, void* data) {
    auto* tbl = static_cast<Table*>(data);
    const unsigned type = mnl_attr_get_type(a);
    if (type < tbl->v.size()) tbl->v[type] = a;
    return MNL_CB_OK;
  }, &t);
  return t.v;
}

IPAddr addrOf(const nlattr* a, Family family) {
  if (!a) return family == Family::v4 ? IPAddr() : IPAddr::v6({});
  const std::size_t n = family == Family::v4 ? 4 : 16;
  if (mnl_attr_get_payload_len(a) < n) return family == Family::v4 ? IPAddr() : IPAddr::v6({});
  return IPAddr::fromBytes(static_cast<const std::uint8_t*>(mnl_attr_get_payload(a)), n);
}

std::uint32_t u32Of(const nlattr* a) { return a ? mnl_attr_get_u32(a) : 0; }

struct Link {
  std::uint32_t index = 0;
  unsigned flags = 0;
  std::string name;
  std::uint32_t mtu = 0;
  std::uint64_t rxBytes = 0, txBytes = 0;
};

Link parseLink(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  auto tb = attributes(nlh, sizeof(ifinfomsg), IFLA_MAX);
  Link l;
  l.index = std::uint32_t(ifi->ifi_index);
  l.flags = ifi->ifi_flags;
  if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  l.mtu = u32Of(tb[IFLA_MTU]);
  if (tb[IFLA_STATS64] && mnl_attr_get_payload_len(tb[IFLA_STATS64]) >= sizeof(rtnl_link_stats64)) {
    rtnl_link_stats64 s;
    std::memcpy(&s, mnl_attr_get_payload(tb[IFLA_STATS64]), sizeof s);
    l.rxBytes = s.rx_bytes;
    l.txBytes = s.tx_bytes;
  }
  return l;
}

Result<Link> getLink(Luid luid) {
  if (luid.value == 0 || luid.value > INT32_MAX) return Error(std::strerror(ENODEV));
  NetlinkMessage m(RTM_GETLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = int(luid.value);
  Link link;
  Status st = netlinkCall(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWLINK) link = parseLink(h);
  });
  if (!st) return st.error();
  if (link.index == 0) return Error(std::strerror(ENODEV));
  return link;
}

// A route of the main table as the table read gives it; other tables,
// other route types, cached and multipath routes are not part of it.
std::optional<Route> parseRoute(const nlmsghdr* nlh, Family family) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  auto tb = attributes(nlh, sizeof(rtmsg), RTA_MAX);
  const std::uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (rtm->rtm_family != af(family) || table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST ||
      (rtm->rtm_flags & RTM_F_CLONED) || !tb[RTA_OIF])
    return std::nullopt;
  Route r;
  r.luid = Luid{u32Of(tb[RTA_OIF])};
  r.destination = IPPrefix{addrOf(tb[RTA_DST], family), rtm->rtm_dst_len};
  r.nextHop = addrOf(tb[RTA_GATEWAY], family);
  r.metric = u32Of(tb[RTA_PRIORITY]);
  return r;
}

void putRouteKey(NetlinkMessage& m, const Route& route, std::uint8_t scope, std::uint8_t protocol) {
  auto* rtm = m.fixed<rtmsg>();
  rtm->rtm_family = std::uint8_t(af(familyOf(route.destination.addr)));
  rtm->rtm_dst_len = std::uint8_t(route.destination.bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = protocol;
  rtm->rtm_scope = scope;
  rtm->rtm_type = RTN_UNICAST;
  if (route.destination.bits > 0) m.put(RTA_DST, route.destination.addr.bytes(), route.destination.addr.size());
  if (!isZero(route.nextHop)) m.put(RTA_GATEWAY, route.nextHop.bytes(), route.nextHop.size());
  m.put32(RTA_OIF, std::uint32_t(route.luid.value));
  m.put32(RTA_PRIORITY, route.metric);
}

NetlinkMessage addressMessage(std::uint16_t type, std::uint16_t flags, Luid luid, const IPPrefix& a) {
  NetlinkMessage m(type, flags);
  auto* ifa = m.fixed<ifaddrmsg>();
  ifa->ifa_family = std::uint8_t(af(familyOf(a.addr)));
  ifa->ifa_prefixlen = std::uint8_t(a.bits);
  ifa->ifa_flags = a.addr.is6() ? IFA_F_NODAD : 0;  // usable at once, like a preferred address
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = std::uint32_t(luid.value);
  m.put(IFA_LOCAL, a.addr.bytes(), a.addr.size());
  m.put(IFA_ADDRESS, a.addr.bytes(), a.addr.size());
  return m;
}

class MonitorWatch final : public Watch {
 public:
  explicit MonitorWatch(std::unique_ptr<RouteMonitor> m) : monitor_(std::move(m)) {}

 private:
  std::unique_ptr<RouteMonitor> monitor_;
};

// Whether the interface carries IPv6: the host has IPv6 and it is not
// disabled on the interface (disabling it for "all" disables it on each).
bool ipv6Enabled(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  std::ifstream in("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
  int disabled = 1;
  return static_cast<bool>(in >> disabled) && disabled == 0;
}

}  // namespace

Result<std::vector<Route>> LinuxHost::routeTable(Family family) {
  NetlinkMessage m(RTM_GETROUTE, 0);
  m.fixed<rtmsg>()->rtm_family = std::uint8_t(af(family));
  std::vector<Route> out;
  Status st = netlinkDump(m, [&](const nlmsghdr* h) {
    if (auto r = parseRoute(h, family)) out.push_back(std::move(*r));
  });
  if (!st) return st.error();
  return out;
}

Status LinuxHost::addRoute(const Route& route) {
  NetlinkMessage m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  const bool onLink = route.destination.addr.is4() && isZero(route.nextHop);
  putRouteKey(m, route, onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, RTPROT_STATIC);
  return netlinkCall(m);
}

Result<Route> LinuxHost::fetchRoute(Luid luid, const IPPrefix& destination, const IPAddr& nextHop) {
  auto table = routeTable(familyOf(destination.addr));
  if (!table) return table.error();
  for (Route& r : *table)
    if (r.luid == luid && r.destination == destination && r.nextHop == nextHop) return std::move(r);
  return Error("no such route");
}

Status LinuxHost::deleteRoute(const Route& fetched) {
  NetlinkMessage m(RTM_DELROUTE, 0);
  putRouteKey(m, fetched, RT_SCOPE_NOWHERE, 0);
  return netlinkCall(m);
}

namespace {

NetlinkMessage unreachableMessage(std::uint16_t type, std::uint16_t flags, const IPPrefix& destination) {
  NetlinkMessage m(type, flags);
  auto* rtm = m.fixed<rtmsg>();
  rtm->rtm_family = std::uint8_t(af(familyOf(destination.addr)));
  rtm->rtm_dst_len = std::uint8_t(destination.bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = type == RTM_NEWROUTE ? RTPROT_STATIC : 0;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNREACHABLE;
  if (destination.bits > 0) m.put(RTA_DST, destination.addr.bytes(), destination.addr.size());
  return m;
}

}  // namespace

Status LinuxHost::addUnreachableRoute(const IPPrefix& destination) {
  NetlinkMessage m = unreachableMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, destination);
  return netlinkCall(m);
}

Result<bool> LinuxHost::deleteUnreachableRoute(const IPPrefix& destination) {
  NetlinkMessage m = unreachableMessage(RTM_DELROUTE, 0, destination);
  Status st = netlinkCall(m);
  if (!st && st.error().text() == std::strerror(ESRCH)) return false;
  if (!st) return st.error();
  return true;
}

Result<InterfaceRow> LinuxHost::interfaceRow(Luid luid) {
  auto link = getLink(luid);
  if (!link) return link.error();
  const bool up = (link->flags & IFF_UP) && (link->flags & IFF_RUNNING);
  return InterfaceRow{up ? kOperUp : 2u, link->rxBytes, link->txBytes};
}

Result<IpInterfaceRow> LinuxHost::ipInterface(Luid luid, Family family) {
  auto link = getLink(luid);
  if (!link) return link.error();
  // As on Windows, an interface without IPv6 has no IPv6 row: "not found".
  if (family == Family::v6 && !ipv6Enabled(link->name))
    return Error("IPv6 is disabled on the interface", kErrorNotFound);
  return IpInterfaceRow{luid, family, 0, false, link->mtu, link->mtu};
}

Status LinuxHost::setIpInterface(const IpInterfaceRow& row) {
  const auto* readMtu = std::any_cast<std::uint32_t>(&row.native);
  if (readMtu && *readMtu == row.mtu) return {};
  NetlinkMessage m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = int(row.luid.value);
  m.put32(IFLA_MTU, row.mtu);
  return netlinkCall(m);
}

Result<std::vector<UnicastAddress>> LinuxHost::unicastAddresses(Family family) {
  NetlinkMessage m(RTM_GETADDR, 0);
  m.fixed<ifaddrmsg>()->ifa_family = std::uint8_t(af(family));
  std::vector<UnicastAddress> out;
  Status st = netlinkDump(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
    if (ifa->ifa_family != af(family)) return;
    auto tb = attributes(h, sizeof(ifaddrmsg), IFA_MAX);
    const nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!a) return;
    out.push_back({Luid{ifa->ifa_index}, IPPrefix{addrOf(a, family), ifa->ifa_prefixlen}, {}});
  });
  if (!st) return st.error();
  return out;
}

Status LinuxHost::addUnicastAddress(Luid luid, const IPPrefix& address) {
  NetlinkMessage m = addressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, luid, address);
  return netlinkCall(m);
}

Status LinuxHost::deleteUnicastAddress(const UnicastAddress& row) {
  NetlinkMessage m = addressMessage(RTM_DELADDR, 0, row.luid, row.address);
  return netlinkCall(m);
}

Result<Luid> LinuxHost::luidFromIndex(std::uint32_t ifIndex) {
  auto link = getLink(Luid{ifIndex});
  if (!link) return link.error();
  return Luid{ifIndex};
}

Result<Guid> LinuxHost::guidFromLuid(Luid luid) {
  auto link = getLink(luid);
  if (!link) return link.error();
  return Guid{link->index, 0, 0, {}};
}

Result<std::vector<AdapterEntry>> LinuxHost::adapters() {
  NetlinkMessage m(RTM_GETLINK, 0);
  m.fixed<ifinfomsg>();
  std::vector<AdapterEntry> out;
  Status st = netlinkDump(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    Link l = parseLink(h);
    out.push_back({l.name, l.index});
  });
  if (!st) return st.error();
  return out;
}

Status LinuxHost::setInterfaceDnsSettings(const Guid& guid, const DnsSettings&) {
  auto link = getLink(Luid{guid.data1});
  if (!link) return link.error();
  return {};
}

Result<std::unique_ptr<RegistryKey>> LinuxHost::openRegistryKey(const std::string&) {
  return Error("no registry on this system");
}

Status LinuxHost::notifyParamChange(const std::string&) { return Error("no service manager on this system"); }

Result<bool> setLinkUp(std::uint32_t ifIndex, bool up) {
  auto link = getLink(Luid{ifIndex});
  if (!link) return link.error();
  const bool wasUp = (link->flags & IFF_UP) != 0;
  if (wasUp == up) return wasUp;
  NetlinkMessage m(RTM_NEWLINK, 0);
  auto* ifi = m.fixed<ifinfomsg>();
  ifi->ifi_index = int(ifIndex);
  ifi->ifi_flags = up ? IFF_UP : 0;
  ifi->ifi_change = IFF_UP;
  if (auto st = netlinkCall(m); !st) return st.error();
  return wasUp;
}

Luid NamedInterface::luid() const { return Luid{::if_nametoindex(name_.c_str())}; }

Result<std::unique_ptr<Watch>> LinuxHost::watchChanges(std::function<void()> onChange) {
  auto monitor = RouteMonitor::start(std::move(onChange));
  if (!monitor) return monitor.error();
  return std::unique_ptr<Watch>(new MonitorWatch(std::move(*monitor)));
}

}  // namespace orlinq::net
