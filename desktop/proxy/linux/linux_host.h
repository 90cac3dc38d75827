// The engine's host port on Linux: the TUN device over /dev/net/tun,
// addresses, routes and links over rtnetlink (orlinq_net's Linux adapter),
// route and link changes from an rtnetlink monitor, and socket binding with
// SO_BINDTODEVICE. Everything happens in the network namespace of the
// thread that makes the call (the monitor's thread: of the thread that
// started it). A network namespace carries no per-interface DNS server and
// Linux has no DNS filtering platform: setting the adapter's DNS server
// checks the adapter and changes nothing, and the DNS leak filters are none.
#pragma once

#include <memory>

#include "net/journal.h"
#include "net/linux/host_linux.h"
#include "proxy/host.h"

namespace orlinq::proxy {

class LinuxHost final : public Host {
 public:
  // The journal, if given, records the routes that would outlive the
  // process (the IPv6 block's; the adapter takes the rest with it).
  explicit LinuxHost(std::shared_ptr<net::Journal> journal = nullptr) : journal_(std::move(journal)) {}
  // Attaches to the TUN interface `name` when one exists (a persistent
  // one, which stays when the engine lets go of it) or creates it, and
  // brings its link up.
  Result<std::unique_ptr<TunDevice>> openTun(const std::string& name) override;
  Result<uint32_t> mtu(InterfaceId iface) override;
  Status setMtu(InterfaceId iface, uint32_t mtu) override;
  Result<bool> addAddress(InterfaceId iface, const IPPrefix& address) override;
  Status removeAddress(InterfaceId iface, const IPPrefix& address) override;
  Result<bool> addRoute(const Route& route) override;
  Status removeRoute(const Route& route) override;
  Status setDns(InterfaceId iface, const std::vector<IPAddr>& servers) override;
  Status clearDns(InterfaceId iface) override;
  Result<std::unique_ptr<HostHold>> blockDnsOutside(InterfaceId iface) override;
  // Among the default routes of the main table (IPv4 and IPv6) whose
  // interface is up and is not `exclude`, the one with the lowest metric;
  // IPv4 wins a tie. Linux has no interface metric to add.
  Result<std::optional<PhysicalInterface>> bestDefaultInterface(std::string_view exclude) override;
  Result<std::unique_ptr<HostHold>> watchRoutes(std::function<void()> onChange) override;
  Status bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) override;
  // False when IPv6 is disabled on the interface (disable_ipv6).
  bool carriesIpv6(InterfaceId iface) override;
  // Unreachable routes for the IPv6 halves while the host has an IPv6
  // default route elsewhere (net::keepIpv6In).
  Result<std::unique_ptr<HostHold>> blockIpv6Outside(InterfaceId iface) override;
  // A second default route of equal metric beside the physical one would
  // not reliably win: the halves are more specific than any default route.
  bool splitDefaultRoutes() const override { return true; }

 private:
  net::LinuxHost net_;
  std::shared_ptr<net::Journal> journal_;
};

}  // namespace orlinq::proxy
