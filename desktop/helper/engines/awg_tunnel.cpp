#include "helper/engines/awg_tunnel.h"

#include <span>

#include "common/log.h"
#include "common/wipe.h"
#include "helper/engines/engines.h"
#include "net/adapter.h"
#include "net/dns.h"
#include "net/dns_filter.h"
#include "net/ipv6_block.h"
#include "net/tunnel.h"

namespace orlinq {

void AwgTunnel::close() {
  watch_.reset();
  if (routes_) routes_->undo();
  if (dev_) dev_->close();
  ipv6Block_.reset();
  dnsBlock_.reset();
}

namespace {

// The adapter's IP interfaces: Windows may not know a new adapter's for a
// moment, so they are waited for; then they get the tunnel's MTU (a new
// Wintun adapter's are 65535, and TCP would size its segments for that).
// An adapter without IPv6 gets its IPv4 settings only; the route plan
// leaves out its IPv6 routes then. Gives whether it has IPv6.
Result<bool> configureAdapter(const AwgDeps& deps, const net::TunnelInterface* tunnel, std::uint32_t mtu) {
  auto luid = net::luidOf(tunnel);
  if (!luid) return luid.error();
  auto ipv6 = net::waitForAdapter(*deps.host, *luid, deps.pause);
  if (!ipv6) return ipv6.error().wrap("adapter");
  if (Status st = net::setAdapterMtu(*deps.host, *luid, mtu, *ipv6); !st) return st.error().wrap("adapter");
  return *ipv6;
}

const char* stepText(net::RouteFollower::Step step) {
  return step == net::RouteFollower::Step::moved ? "awg: the default route changed: server and local routes moved"
                                                 : "awg: no default route: waiting for one";
}

}  // namespace

TunnelResult startAWG(const AWGConfig& config, const PrefixList& local, const AwgDeps& deps) {
  auto plan = planAWG(config, deps.resolve);
  if (!plan) return plan.error();

  auto tunDevice = deps.createTun(kAwgAdapterName, static_cast<int>(plan->mtu));
  if (!tunDevice) return tunDevice.error().wrap("create tunnel");
  auto name = (*tunDevice)->name();
  if (!name) {
    (*tunDevice)->close();
    return name.error();
  }
  // The device owns the TUN device from here and keeps it until it is
  // dropped, so this view of it stays valid as long as the device.
  const net::TunnelInterface* tunnel = net::asTunnel(**tunDevice);
  auto dev = std::make_unique<awg::Device>(std::move(*tunDevice), deps.createBind(), deps.logger);

  const bool applied = static_cast<bool>(dev->set(plan->uapi));
  wipe(plan->uapi);  // it holds the private key
  if (!applied) {
    dev->close();
    return Error("invalid connection settings");
  }
  if (auto up = dev->up(); !up) {
    dev->close();
    return up.error();
  }
  auto ipv6 = configureAdapter(deps, tunnel, std::uint32_t(plan->mtu));
  if (!ipv6) {
    dev->close();
    return ipv6.error();
  }
  // The filters come before the routes, so that no name query leaves
  // beside the tunnel once the host's traffic is drawn into it.
  std::unique_ptr<net::FilterSession> dnsBlock;
  if (deps.blockDns) {
    auto block = net::blockDnsOutside(*deps.host, *net::luidOf(tunnel));
    if (!block) {
      dev->close();
      return block.error().wrap("dns filters");
    }
    dnsBlock = std::move(*block);
  }
  const std::span<const IPPrefix> ranges(local.data(), local.size());
  // Without IPv6 on the adapter, IPv6 is kept from leaving beside it
  // before the IPv4 traffic is drawn in.
  std::unique_ptr<net::Ipv6Block> ipv6Block;
  if (!*ipv6) {
    auto block = net::keepIpv6In(*deps.host, *net::luidOf(tunnel), deps.journal.get());
    if (!block) {
      dev->close();
      return block.error();
    }
    ipv6Block = std::move(*block);
  }
  auto undo = net::routeAll(*deps.host, tunnel, plan->address, plan->server, ranges, deps.journal.get());
  if (!undo) {
    dev->close();
    return undo.error();
  }
  if (auto dns = net::setDNS(*deps.host, tunnel, plan->dns.str()); !dns) {
    undo->run();
    dev->close();
    return dns.error();
  }
  auto luid = net::luidOf(tunnel);
  auto routes = std::make_unique<net::RouteFollower>(*deps.host, luid ? *luid : net::Luid{},
                                                     std::vector<IPPrefix>(local.begin(), local.end()),
                                                     std::move(*undo));
  // The UDP socket is not bound to an interface: once the server route is
  // on the new interface, its datagrams leave there.
  auto watch = deps.host->watchChanges(
      [r = routes.get(), last = net::RouteFollower::Step::kept]() mutable {
        const auto step = r->follow();
        if (step == net::RouteFollower::Step::moved || (step == net::RouteFollower::Step::waiting && step != last))
          log::line(stepText(step), log::Stream::output);
        last = step;
      });
  if (!watch) {
    routes->undo();
    dev->close();
    return watch.error().wrap("watch routes");
  }
  return std::unique_ptr<Tunnel>(new AwgTunnel(deps.host, deps.journal, std::move(dev), std::move(*name),
                                               std::move(routes), std::move(*watch), std::move(dnsBlock),
                                               std::move(ipv6Block)));
}

void recoverHost(const AwgDeps& deps, const std::string& journal) {
  auto undone = net::replayJournal(*deps.host, journal);
  if (!undone) log::line("host journal of an earlier run: " + undone.error().text());
  else if (*undone > 0)
    log::line("host journal of an earlier run: undid " + std::to_string(*undone) + " changes");
  if (deps.journal) deps.journal->start(journal);
}

}  // namespace orlinq
