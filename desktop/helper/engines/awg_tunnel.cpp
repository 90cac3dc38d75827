#include "helper/engines/awg_tunnel.h"

#include <span>

#include "common/log.h"
#include "common/wipe.h"
#include "helper/engines/engines.h"
#include "net/dns.h"
#include "net/tunnel.h"

namespace orlinq {

void AwgTunnel::close() {
  watch_.reset();
  if (routes_) routes_->undo();
  if (dev_) dev_->close();
}

namespace {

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
  const std::span<const IPPrefix> ranges(local.data(), local.size());
  auto undo = net::routeAll(*deps.host, tunnel, plan->address, plan->server, ranges, deps.journal.get());
  if (!undo) {
    dev->close();
    return undo.error();
  }
  if (auto luid = net::luidOf(tunnel); luid && !net::carriesIPv6(*deps.host, *luid))
    log::line("awg: IPv6 is off on the adapter: its IPv6 routes are skipped", log::Stream::output);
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
  return std::unique_ptr<Tunnel>(
      new AwgTunnel(deps.host, deps.journal, std::move(dev), std::move(*name), std::move(routes), std::move(*watch)));
}

void recoverHost(const AwgDeps& deps, const std::string& journal) {
  auto removed = net::replayJournal(*deps.host, journal);
  if (!removed) log::line("host journal of an earlier run: " + removed.error().text());
  else if (*removed > 0)
    log::line("host journal of an earlier run: removed " + std::to_string(*removed) + " routes");
  if (deps.journal) deps.journal->start(journal);
}

}  // namespace orlinq
