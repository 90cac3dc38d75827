#include "proxy/linux/linux_host.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/ipv6_block.h"
#include "net/linux/route_monitor.h"
#include "net/route_plan.h"
#include "tun/linux/device.h"
#include "tun/reading_view.h"

namespace orlinq::proxy {
namespace {

net::Family familyOf(const IPAddr& a) { return a.is4() ? net::Family::v4 : net::Family::v6; }
IPAddr noNextHop(const IPAddr& a) { return a.is4() ? IPAddr() : IPAddr::v6({}); }

// The device and its interface. Destroying it restores the link's down
// state if the engine brought an existing interface up, then closes the
// device: a created interface goes with it, a persistent one stays.
class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(std::unique_ptr<tun::LinuxTun> device, uint32_t index, bool created)
      : device_(std::move(device)), packets_(*device_), index_(index), created_(created) {}
  ~LinuxTunDevice() override {
    if (setDownOnClose_) (void)net::setLinkUp(index_, false);
  }
  InterfaceId id() const override { return index_; }
  bool created() const override { return created_; }
  tun::Device& packets() override { return packets_; }
  void setDownOnClose() { setDownOnClose_ = true; }

 private:
  std::unique_ptr<tun::LinuxTun> device_;
  tun::ReadingView<tun::LinuxTun> packets_;
  uint32_t index_;
  bool created_;
  bool setDownOnClose_ = false;
};

class BlockHold final : public HostHold {
 public:
  explicit BlockHold(std::unique_ptr<net::Ipv6Block> b) : block_(std::move(b)) {}

 private:
  std::unique_ptr<net::Ipv6Block> block_;
};

class MonitorHold final : public HostHold {
 public:
  explicit MonitorHold(std::unique_ptr<net::RouteMonitor> m) : monitor_(std::move(m)) {}

 private:
  std::unique_ptr<net::RouteMonitor> monitor_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> LinuxHost::openTun(const std::string& name) {
  const uint32_t existing = ::if_nametoindex(name.c_str());
  // An existing interface keeps its MTU here; the inbound sets and restores it.
  uint32_t mtu = 1500;
  if (existing) {
    auto row = net_.ipInterface(net::Luid{existing}, net::Family::v4);
    if (!row) return row.error().wrap("read mtu");
    mtu = row->mtu;
  }
  auto device = tun::LinuxTun::create(name, int(mtu));
  if (!device) return device.error();
  const uint32_t index = ::if_nametoindex(name.c_str());
  if (index == 0) return Error("interface gone after opening");
  auto tun = std::make_unique<LinuxTunDevice>(std::move(*device), index, existing == 0);
  auto wasUp = net::setLinkUp(index, true);
  if (!wasUp) return wasUp.error().wrap("set link up");
  if (existing && !*wasUp) tun->setDownOnClose();
  return std::unique_ptr<TunDevice>(std::move(tun));
}

Result<uint32_t> LinuxHost::mtu(InterfaceId iface) {
  auto row = net_.ipInterface(net::Luid{iface}, net::Family::v4);
  if (!row) return row.error();
  return row->mtu;
}

Status LinuxHost::setMtu(InterfaceId iface, uint32_t mtu) {
  auto row = net_.ipInterface(net::Luid{iface}, net::Family::v4);
  if (!row) return row.error();
  row->mtu = mtu;
  return net_.setIpInterface(*row);
}

Result<bool> LinuxHost::addAddress(InterfaceId iface, const IPPrefix& address) {
  auto rows = net_.unicastAddresses(familyOf(address.addr));
  if (!rows) return rows.error();
  for (const auto& r : *rows)
    if (r.luid.value == iface && r.address == address) return false;
  if (auto st = net_.addUnicastAddress(net::Luid{iface}, address); !st) return st.error();
  return true;
}

Status LinuxHost::removeAddress(InterfaceId iface, const IPPrefix& address) {
  auto rows = net_.unicastAddresses(familyOf(address.addr));
  if (!rows) return rows.error();
  for (const auto& r : *rows)
    if (r.luid.value == iface && r.address == address) return net_.deleteUnicastAddress(r);
  return Error("no such address");
}

Result<bool> LinuxHost::addRoute(const Route& route) {
  const IPAddr none = noNextHop(route.destination.addr);
  if (net_.fetchRoute(net::Luid{route.iface}, route.destination, none)) return false;
  net::Route r{net::Luid{route.iface}, route.destination, none, route.metric, {}};
  if (auto st = net_.addRoute(r); !st) return st.error();
  return true;
}

Status LinuxHost::removeRoute(const Route& route) {
  auto row = net_.fetchRoute(net::Luid{route.iface}, route.destination,
                             noNextHop(route.destination.addr));
  if (!row) return row.error();
  return net_.deleteRoute(*row);
}

Status LinuxHost::setDns(InterfaceId iface, const std::vector<IPAddr>&) {
  auto row = net_.interfaceRow(net::Luid{iface});
  if (!row) return row.error();
  return {};
}

Status LinuxHost::clearDns(InterfaceId) { return {}; }

Result<std::unique_ptr<HostHold>> LinuxHost::blockDnsOutside(InterfaceId) {
  return std::unique_ptr<HostHold>();
}

Result<std::optional<PhysicalInterface>> LinuxHost::bestDefaultInterface(std::string_view exclude) {
  const uint32_t excluded = ::if_nametoindex(std::string(exclude).c_str());
  std::optional<net::Route> best;
  for (net::Family family : {net::Family::v4, net::Family::v6}) {
    auto table = net_.routeTable(family);
    if (!table) return table.error();
    for (net::Route& r : *table) {
      if (r.destination.bits != 0 || r.luid.value == excluded) continue;
      if (best && r.metric >= best->metric) continue;
      auto row = net_.interfaceRow(r.luid);
      if (!row || row->operStatus != net::kOperUp) continue;
      best = std::move(r);
    }
  }
  if (!best) return std::optional<PhysicalInterface>();
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(uint32_t(best->luid.value), name))
    return Error(std::string("interface name: ") + std::strerror(errno));
  return std::optional<PhysicalInterface>(
      PhysicalInterface{best->luid.value, uint32_t(best->luid.value), name});
}

bool LinuxHost::carriesIpv6(InterfaceId iface) { return net::carriesIPv6(net_, net::Luid{iface}); }

Result<std::unique_ptr<HostHold>> LinuxHost::blockIpv6Outside(InterfaceId iface) {
  auto block = net::keepIpv6In(net_, net::Luid{iface}, journal_.get());
  if (!block) return block.error();
  if (!*block) return std::unique_ptr<HostHold>();
  return std::unique_ptr<HostHold>(new BlockHold(std::move(*block)));
}

Result<std::unique_ptr<HostHold>> LinuxHost::watchRoutes(std::function<void()> onChange) {
  auto monitor = net::RouteMonitor::start(std::move(onChange));
  if (!monitor) return monitor.error();
  return std::unique_ptr<HostHold>(new MonitorHold(std::move(*monitor)));
}

Status LinuxHost::bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool) {
  if (::setsockopt(int(socket), SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(),
                   socklen_t(iface.name.size())) != 0)
    return Error("bind to " + iface.name + ": " + std::strerror(errno));
  return {};
}

}  // namespace orlinq::proxy
