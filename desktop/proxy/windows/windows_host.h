// The engine's host port on Windows: the Wintun adapter through an opener,
// and everything else through the host-network port (IP Helper, the DNS
// settings, change notifications, socket options, the filtering platform).
// No Win32 call is made here, so the same code runs over the in-memory
// Windows host in tests on any system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/host.h"
#include "proxy/host.h"

namespace orlinq::proxy {

// Opens the adapter `name`: the existing one of that name, else a new one
// (TunDevice::created tells which; releasing removes only a new one).
class AdapterOpener {
 public:
  virtual ~AdapterOpener() = default;
  virtual Result<std::unique_ptr<TunDevice>> open(const std::string& name) = 0;
};

class WindowsHost final : public Host {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // `pause` waits between attempts at a new adapter's configuration.
  WindowsHost(std::shared_ptr<net::HostPort> net, std::shared_ptr<AdapterOpener> adapters, Pause pause);

  Result<std::unique_ptr<TunDevice>> openTun(const std::string& name) override;
  // The IPv4 interface's MTU; setting it sets both families'.
  Result<uint32_t> mtu(InterfaceId iface) override;
  Status setMtu(InterfaceId iface, uint32_t mtu) override;
  Status tuneAdapter(InterfaceId iface) override;
  // An IPv4 address becomes the interface's only one: others (such as the
  // automatic 169.254/16 one) are removed first.
  Result<bool> addAddress(InterfaceId iface, const IPPrefix& address) override;
  Status removeAddress(InterfaceId iface, const IPPrefix& address) override;
  Result<bool> addRoute(const Route& route) override;
  Status removeRoute(const Route& route) override;
  // The servers of each family become the interface's DNS servers of that
  // family; clearing empties both.
  Status setDns(InterfaceId iface, const std::vector<IPAddr>& servers) override;
  Status clearDns(InterfaceId iface) override;
  // A dynamic filtering session with its own sublayer: at the connect and
  // receive-accept layers of both families, remote port 53 is permitted on
  // the adapter and for this program's file, and blocked otherwise.
  Result<std::unique_ptr<HostHold>> blockDnsOutside(InterfaceId iface) override;
  // Among the default routes of both families on interfaces that are up and
  // are not the adapter named `exclude`, the lowest sum of route metric and
  // interface metric; IPv4 wins a tie.
  Result<std::optional<PhysicalInterface>> bestDefaultInterface(std::string_view exclude) override;
  Result<std::unique_ptr<HostHold>> watchRoutes(std::function<void()> onChange) override;
  Status bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) override;
  bool notFound(const Error& e) const override;
  void pause(std::chrono::milliseconds d) override { pause_(d); }
  Result<std::unique_ptr<HostHold>> strongHostSend(const PhysicalInterface& iface) override;
  Status flushDnsCache() override { return net_->flushDnsCache(); }

 private:
  std::shared_ptr<net::HostPort> net_;
  std::shared_ptr<AdapterOpener> adapters_;
  Pause pause_;
};

// The sublayer the DNS filters live in.
inline constexpr net::Guid kDnsFilterSublayer{
    0x6f1c0a52, 0x3d4e, 0x4b8a, {0x9e, 0x21, 0x5a, 0x7c, 0x44, 0x0b, 0xd3, 0x19}};

}  // namespace orlinq::proxy
