// The engine's host port on Windows: the Wintun adapter through an opener,
// and everything else through the host-network port (IP Helper, the DNS
// settings, change notifications, socket options, the filtering platform).
// No Win32 call is made here, so the same code runs over the in-memory
// Windows host in tests on any system.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/host.h"
#include "net/journal.h"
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
  // `pause` waits between attempts at a new adapter's configuration. With a
  // journal, every change that "down" gives back and the adapter's removal
  // would not (its routes, addresses and DNS servers, should the adapter
  // outlive the process; weak-host sending on the physical interface) is
  // recorded before it is made and cleared once undone, so that the next
  // process can undo what a killed one left. The DNS filters need no
  // record: their session is dynamic, the system drops them with the
  // process.
  WindowsHost(std::shared_ptr<net::HostPort> net, std::shared_ptr<AdapterOpener> adapters, Pause pause,
              std::shared_ptr<net::Journal> journal = nullptr);

  Result<std::unique_ptr<TunDevice>> openTun(const std::string& name) override;
  // An adapter whose IPv6 row answers "not found" once its IPv4 row reads
  // has no IPv6 (off on the host, or unbound from the adapter): setMtu and
  // tuneAdapter find that out and say so in one log line, and from then on
  // its IPv6 MTU, settings, DNS servers, addresses and routes are skipped
  // (an address or route skipped is "not added").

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
  // The DNS filters of net::blockDnsOutside, on the adapter.
  Result<std::unique_ptr<HostHold>> blockDnsOutside(InterfaceId iface) override;
  // Among the default routes of both families on interfaces that are up and
  // are not the engine's adapter, the lowest sum of route metric and
  // interface metric; IPv4 wins a tie. The adapter is the one openTun gave
  // last, known by its LUID: its name is not used, since Windows renames an
  // adapter on a collision and users rename them too.
  Result<std::optional<PhysicalInterface>> bestDefaultInterface(std::string_view exclude) override;
  Result<std::unique_ptr<HostHold>> watchRoutes(std::function<void()> onChange) override;
  Status bindToInterface(NativeSocket socket, const PhysicalInterface& iface, bool ipv6) override;
  bool notFound(const Error& e) const override;
  void pause(std::chrono::milliseconds d) override { pause_(d); }
  Result<std::unique_ptr<HostHold>> strongHostSend(const PhysicalInterface& iface) override;
  Status flushDnsCache() override { return net_->flushDnsCache(); }
  // False once setMtu or tuneAdapter found the adapter without IPv6.
  bool carriesIpv6(InterfaceId iface) override { return noIpv6_ != iface; }
  // net::keepIpv6In: Windows has no unreachable routes, so this holds
  // nothing and says in one log line that IPv6 may leave outside the
  // tunnel when another interface has an IPv6 default route.
  Result<std::unique_ptr<HostHold>> blockIpv6Outside(InterfaceId iface) override;

 private:
  std::shared_ptr<net::HostPort> net_;
  std::shared_ptr<AdapterOpener> adapters_;
  Pause pause_;
  std::shared_ptr<net::Journal> journal_;
  // The LUID of the adapter openTun gave last; 0 before the first. Read on
  // the change notifications' thread.
  std::atomic<InterfaceId> ownAdapter_{0};
  // The adapter found to have no IPv6; 0 when none.
  std::atomic<InterfaceId> noIpv6_{0};

  // Whether a failed read of the family's row means the family is to be
  // skipped (true), or the error otherwise.
  Result<bool> skipFamily(InterfaceId iface, net::Family f, const Error& readError);
  bool withoutIpv6(InterfaceId iface, const IPAddr& a) const;
  // Records a change about to be made, or clears one undone (or never
  // made). A record that cannot be written does not stop the tunnel.
  void record(const net::JournalSetting& s);
  void unrecord(const net::JournalSetting& s);
};

}  // namespace orlinq::proxy
