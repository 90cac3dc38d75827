// The engine's port to the host network: everything the TUN inbound and the
// outgoing connections change or ask of the operating system. Each operation
// is one host call an adapter makes (netlink and /dev/net/tun on Linux, IP
// Helper and Wintun on Windows); the engine decides the order and the undo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "tun/tun.h"

namespace orlinq::proxy {

// How the host names an interface: the index on Linux, the LUID on Windows.
using InterfaceId = uint64_t;

// An open TUN interface. Destroying it ends the packet exchange and
// releases the device: an interface that opening created goes away with
// it, one that existed before stays.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual InterfaceId id() const = 0;
  // Whether opening created the interface.
  virtual bool created() const = 0;
  // The packet exchange with the interface; lives as long as this object.
  virtual tun::Device& packets() = 0;
};

// A route with no next hop: on-link through the interface.
struct Route {
  IPPrefix destination;
  InterfaceId iface = 0;
  uint32_t metric = 0;
  bool operator==(const Route&) const = default;
};

// The physical interface outgoing connections are bound to.
struct PhysicalInterface {
  InterfaceId id = 0;
  uint32_t index = 0;  // what socket options take
  std::string name;
  bool operator==(const PhysicalInterface&) const = default;
};

// A host change held for as long as the object lives (a route watch, a
// set of filters); destroying it ends it. Destruction waits for callbacks
// in progress.
class HostHold {
 public:
  virtual ~HostHold() = default;
};

// A socket as the operating system names it (a descriptor or a SOCKET).
using NativeSocket = intptr_t;

// Binds a socket about to connect to `destination` (to the physical
// interface, say) before it connects.
using SocketBinder = std::function<Status(NativeSocket socket, const IPAddr& destination)>;

class Host {
 public:
  virtual ~Host() = default;

  // Opens the TUN interface `name`, creating it when there is none.
  virtual Result<std::unique_ptr<TunDevice>> openTun(const std::string& name) = 0;
  virtual Result<uint32_t> mtu(InterfaceId iface) = 0;
  virtual Status setMtu(InterfaceId iface, uint32_t mtu) = 0;
  // Adding gives false when the address or route was there already: it is
  // then not the engine's to remove.
  virtual Result<bool> addAddress(InterfaceId iface, const IPPrefix& address) = 0;
  virtual Status removeAddress(InterfaceId iface, const IPPrefix& address) = 0;
  virtual Result<bool> addRoute(const Route& route) = 0;
  virtual Status removeRoute(const Route& route) = 0;
  virtual Status setDns(InterfaceId iface, const std::vector<IPAddr>& servers) = 0;
  virtual Status clearDns(InterfaceId iface) = 0;
  // Keeps DNS queries (port 53) off every interface but `iface`. A host
  // without such filters gives null: nothing to hold.
  virtual Result<std::unique_ptr<HostHold>> blockDnsOutside(InterfaceId iface) = 0;

  // The interface, other than the one named `exclude`, that carries the best
  // default route among those that are up; nullopt when there is none.
  virtual Result<std::optional<PhysicalInterface>> bestDefaultInterface(
      std::string_view exclude) = 0;
  // Calls `onChange` (on a thread of the host's) after every route or link
  // change, until the hold is destroyed.
  virtual Result<std::unique_ptr<HostHold>> watchRoutes(std::function<void()> onChange) = 0;
  // Binds a socket so that it leaves through `iface` whatever the routes say.
  virtual Status bindToInterface(NativeSocket socket, const PhysicalInterface& iface,
                                 bool ipv6) = 0;

  // Settings an adapter of the engine gets besides its MTU and addresses:
  // on Windows, for both families, router discovery and duplicate address
  // detection off, automatic metric off and interface metric 0, and DNS
  // name registration off. They stay as long as the adapter does.
  virtual Status tuneAdapter(InterfaceId) { return {}; }
  // Whether an error says the interface is not known to the host (yet):
  // Windows may answer so for a while about an adapter it just made.
  virtual bool notFound(const Error&) const { return false; }
  // Waits before the next attempt at the adapter's configuration.
  virtual void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
  // Switches weak-host sending off on `iface` for as long as the hold
  // lives (back on after). Null where there is nothing to switch.
  virtual Result<std::unique_ptr<HostHold>> strongHostSend(const PhysicalInterface&) {
    return std::unique_ptr<HostHold>();
  }
  // Whether the interface carries IPv6; one with IPv6 disabled (on it or on
  // the whole host) gets no IPv6 addresses or routes.
  virtual bool carriesIpv6(InterfaceId) { return true; }
  // For the adapter `iface` that has no IPv6: keeps IPv6 from leaving
  // beside it while the hold lives (net::keepIpv6In). Null when nothing
  // is held.
  virtual Result<std::unique_ptr<HostHold>> blockIpv6Outside(InterfaceId) { return std::unique_ptr<HostHold>(); }
  // Flushes the system's DNS cache, where it has one.
  virtual Status flushDnsCache() { return {}; }

  // Whether routes of length 0 are put in as two halves (0.0.0.0/1 and
  // 128.0.0.0/1, ::/1 and 8000::/1), more specific than any default route
  // already there: on Linux a second default route of equal metric does not
  // reliably win.
  virtual bool splitDefaultRoutes() const { return false; }
};

}  // namespace orlinq::proxy
