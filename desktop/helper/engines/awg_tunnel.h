// The "awg" engine as the service record runs it: the checked settings, a
// TUN adapter "Orlinq", our AmneziaWG device on it with a UDP socket layer,
// the route plan and the tunnel's DNS server. Every OS piece comes through
// AwgDeps, so the bring-up runs the same over Wintun and IP Helper, over the
// Linux TUN device and rtnetlink, and over fakes in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "awg/conn/bind.h"
#include "awg/device.h"
#include "awg/logger.h"
#include "helper/engines/lookup.h"
#include "helper/local.h"
#include "helper/protocol.h"
#include "helper/tunnel.h"
#include "net/adapter.h"
#include "net/host.h"
#include "net/ipv6_block.h"
#include "net/route_follow.h"
#include "net/route_plan.h"
#include "tun/tun.h"

namespace orlinq {

// The adapter name of the helper's tunnels.
inline constexpr char kAwgAdapterName[] = "Orlinq";
// The GUID the engine's adapter is created with, the same every time, so
// that Windows keeps one network profile for it rather than adding a new
// one ("Network 2", "Network 3", ...) on every connect.
inline constexpr net::Guid kAwgAdapterGuid{
    0x9a4d2e61, 0x7c3b, 0x4b15, {0xa0, 0x6e, 0x52, 0xd8, 0x1f, 0x34, 0xc9, 0x07}};

struct AwgDeps {
  Resolver resolve = systemResolve;
  // Creates the TUN adapter `name` with the MTU the device is to use; the
  // device must also be a net::TunnelInterface for the route plan. On
  // failure it has released whatever it acquired.
  std::function<Result<std::unique_ptr<tun::Device>>(const std::string& name, int mtu)> createTun;
  // A new UDP socket layer, not yet open.
  std::function<std::unique_ptr<awg::Bind>()> createBind;
  // The host network the route plan and the DNS setting change; shared with
  // every tunnel started, which keeps it alive until the tunnel is gone.
  std::shared_ptr<net::HostPort> host;
  // Where the physical-side routes are recorded while they are in place.
  std::shared_ptr<net::Journal> journal = std::make_shared<net::Journal>();
  // Whether the tunnel holds the DNS filters (net::blockDnsOutside) while
  // it is up: on Windows, which otherwise also asks the physical network's
  // resolver.
  bool blockDns = false;
  // Waits between reads of a new adapter's rows that Windows does not know yet.
  net::Pause pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  awg::Logger logger = awg::stdoutErrorLogger("awg: ");
};

// A running AmneziaWG tunnel: the device (owning the TUN adapter and the
// sockets), the physical-side routes that follow the default route, the
// host's change notification that drives them, the DNS filters and, on an
// adapter without IPv6, the block that keeps IPv6 from leaving beside it.
class AwgTunnel final : public Tunnel {
 public:
  AwgTunnel(std::shared_ptr<net::HostPort> host, std::shared_ptr<net::Journal> journal,
            std::unique_ptr<awg::Device> dev, std::string name, std::unique_ptr<net::RouteFollower> routes,
            std::unique_ptr<net::Watch> watch, std::unique_ptr<net::FilterSession> dnsBlock = nullptr,
            std::unique_ptr<net::Ipv6Block> ipv6Block = nullptr)
      : host_(std::move(host)),
        journal_(std::move(journal)),
        dev_(std::move(dev)),
        name_(std::move(name)),
        routes_(std::move(routes)),
        watch_(std::move(watch)),
        dnsBlock_(std::move(dnsBlock)),
        ipv6Block_(std::move(ipv6Block)) {}
  ~AwgTunnel() override { close(); }

  // Ends the change notification, removes the server and local routes then
  // in place from the physical interface, then closes the device, which
  // removes the adapter with what is on it, then removes the IPv6 block
  // (an adapter without IPv6), then drops the DNS filters. A
  // second call does nothing.
  void close() override;
  // The adapter's name, as the TUN layer reported it.
  std::string iface() const override { return name_; }

 private:
  std::shared_ptr<net::HostPort> host_;  // outlives routes_ (declared first)
  std::shared_ptr<net::Journal> journal_;
  std::unique_ptr<awg::Device> dev_;
  std::string name_;
  std::unique_ptr<net::RouteFollower> routes_;
  std::unique_ptr<net::Watch> watch_;  // calls into routes_
  std::unique_ptr<net::FilterSession> dnsBlock_;
  std::unique_ptr<net::Ipv6Block> ipv6Block_;  // the adapter has no IPv6
};

// Brings an AmneziaWG tunnel up, in this order: the checks and texts of
// planAWG (no change to the host); the TUN adapter ("create tunnel: %w");
// its name (the TUN layer's error); the device over it; the configuration
// text ("invalid connection settings" when the device refuses it); bring-up
// (the device's error); the adapter's IP interfaces waited for and their
// MTU set ("adapter: %w", see waitForAdapter and setAdapterMtu); with
// deps.blockDns, the DNS filters ("dns filters: %w"); on an adapter without
// IPv6, net::keepIpv6In (its error); routeAll (its error);
// setDNS (its error); the host's change notification that moves the
// physical-side routes with the default route ("watch routes: %w"). Each
// failing step releases what the steps before it acquired, so a failed
// start leaves nothing on the host.
TunnelResult startAWG(const AWGConfig& config, const PrefixList& local, const AwgDeps& deps);

// The journal file's name in the data folder.
inline constexpr char kHostJournalName[] = "host-journal";

// At the helper's start, before any tunnel: undoes what the journal file
// `journal` left by an earlier process names (replayJournal), with one log
// line for what was removed or what was wrong with the file, then records
// the changes of this process's tunnels (either engine's) there.
void recoverHost(const AwgDeps& deps, const std::string& journal);

}  // namespace orlinq
