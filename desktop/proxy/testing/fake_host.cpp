#include "proxy/testing/fake_host.h"

#include <algorithm>
#include <mutex>

#include "proxy/testing/idle_device.h"

namespace orlinq::proxy::testutil {

// The device closes like a real one: an interface it created disappears,
// and with it (as in the kernel) its addresses and routes.
class FakeTun : public TunDevice {
 public:
  FakeTun(FakeHost& host, InterfaceId id, bool created) : host_(host), id_(id), created_(created) {
    ++host_.state.openTuns;
  }
  ~FakeTun() override {
    --host_.state.openTuns;
    if (created_) host_.removeIface(id_);
  }
  InterfaceId id() const override { return id_; }
  bool created() const override { return created_; }
  tun::Device& packets() override { return device_; }

 private:
  IdleDevice device_;
  FakeHost& host_;
  InterfaceId id_;
  bool created_;
};

class FakeHold : public HostHold {
 public:
  FakeHold(std::function<void()> release) : release_(std::move(release)) {}
  ~FakeHold() override { release_(); }

 private:
  std::function<void()> release_;
};

FakeHost::FakeHost() { addPhysical("eth0", 100); }

void FakeHost::addPhysical(const std::string& name, uint32_t metric) {
  Iface i;
  i.id = nextId_++;
  state.ifaces[name] = i;
  state.routes.insert({"0.0.0.0/0", i.id, metric});
  state.routes.insert({"::/0", i.id, metric});
}

void FakeHost::notifyRouteChange() {
  auto copy = watchers_;
  for (auto& [n, fn] : copy) fn();
}

Status FakeHost::call() {
  ++calls;
  if (calls == failAt) return Error("fake failure");
  return {};
}

FakeHost::Iface* FakeHost::byId(InterfaceId id, std::string* name) {
  for (auto& [n, i] : state.ifaces) {
    if (i.id != id) continue;
    if (name) *name = n;
    return &i;
  }
  return nullptr;
}

void FakeHost::removeIface(InterfaceId id) {
  std::string name;
  if (!byId(id, &name)) return;
  state.ifaces.erase(name);
  std::erase_if(state.routes, [&](const RouteRow& r) { return r.iface == id; });
}

Result<std::unique_ptr<TunDevice>> FakeHost::openTun(const std::string& name) {
  if (auto st = call(); !st) return st.error();
  auto it = state.ifaces.find(name);
  if (it != state.ifaces.end()) {
    if (!it->second.tun) return Error(name + " is not a TUN interface");
    return std::unique_ptr<TunDevice>(new FakeTun(*this, it->second.id, false));
  }
  Iface i;
  i.id = nextId_++;
  i.tun = true;
  state.ifaces[name] = i;
  return std::unique_ptr<TunDevice>(new FakeTun(*this, i.id, true));
}

Result<uint32_t> FakeHost::mtu(InterfaceId id) {
  if (auto st = call(); !st) return st.error();
  Iface* i = byId(id);
  if (!i) return Error("no such interface");
  return i->mtu;
}

Status FakeHost::setMtu(InterfaceId id, uint32_t mtu) {
  if (auto st = call(); !st) return st;
  Iface* i = byId(id);
  if (!i) return Error("no such interface");
  i->mtu = mtu;
  return {};
}

Result<bool> FakeHost::addAddress(InterfaceId id, const IPPrefix& address) {
  if (auto st = call(); !st) return st.error();
  Iface* i = byId(id);
  if (!i) return Error("no such interface");
  return i->addresses.insert(address.str()).second;
}

Status FakeHost::removeAddress(InterfaceId id, const IPPrefix& address) {
  if (auto st = call(); !st) return st;
  Iface* i = byId(id);
  if (!i || !i->addresses.erase(address.str())) return Error("no such address");
  return {};
}

Result<bool> FakeHost::addRoute(const Route& r) {
  if (auto st = call(); !st) return st.error();
  if (!byId(r.iface)) return Error("no such interface");
  return state.routes.insert({r.destination.str(), r.iface, r.metric}).second;
}

Status FakeHost::removeRoute(const Route& r) {
  if (auto st = call(); !st) return st;
  if (!state.routes.erase({r.destination.str(), r.iface, r.metric})) return Error("no such route");
  return {};
}

Status FakeHost::setDns(InterfaceId id, const std::vector<IPAddr>& servers) {
  if (auto st = call(); !st) return st;
  Iface* i = byId(id);
  if (!i) return Error("no such interface");
  i->dns.clear();
  for (const IPAddr& a : servers) i->dns.push_back(a.str());
  return {};
}

Status FakeHost::clearDns(InterfaceId id) {
  if (auto st = call(); !st) return st;
  Iface* i = byId(id);
  if (!i) return Error("no such interface");
  i->dns.clear();
  return {};
}

Result<std::unique_ptr<HostHold>> FakeHost::blockDnsOutside(InterfaceId) {
  if (auto st = call(); !st) return st.error();
  ++state.dnsBlocks;
  return std::unique_ptr<HostHold>(new FakeHold([this] { --state.dnsBlocks; }));
}

Result<std::optional<PhysicalInterface>> FakeHost::bestDefaultInterface(std::string_view exclude) {
  if (auto st = call(); !st) return st.error();
  std::optional<PhysicalInterface> best;
  uint32_t bestMetric = 0;
  for (const RouteRow& r : state.routes) {
    if (r.destination != "0.0.0.0/0" && r.destination != "::/0") continue;
    std::string name;
    Iface* i = byId(r.iface, &name);
    if (!i || !i->up || name == exclude) continue;
    if (!best || r.metric < bestMetric) {
      best = PhysicalInterface{i->id, static_cast<uint32_t>(i->id), name};
      bestMetric = r.metric;
    }
  }
  return best;
}

Result<std::unique_ptr<HostHold>> FakeHost::watchRoutes(std::function<void()> onChange) {
  if (auto st = call(); !st) return st.error();
  int n = nextWatch_++;
  watchers_[n] = std::move(onChange);
  ++state.watches;
  return std::unique_ptr<HostHold>(new FakeHold([this, n] {
    watchers_.erase(n);
    --state.watches;
  }));
}

Status FakeHost::bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) {
  if (auto st = call(); !st) return st;
  bound.emplace_back(socket, iface.name, ipv6);
  return {};
}

}  // namespace orlinq::proxy::testutil
