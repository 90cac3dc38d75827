#include "proxy/tun_inbound.h"

#include "common/log.h"
#include "proxy/datapath/data_path.h"
#include "proxy/outbound_interface.h"

namespace orlinq::proxy {

TunInbound::TunInbound(const Plan& plan, Host& host, OutboundInterface* outbound)
    : plan_(plan), tun_(*plan_.tun), host_(host), outbound_(outbound) {}

TunInbound::~TunInbound() { (void)close(); }

std::vector<IPPrefix> tunRoutes(const std::vector<IPPrefix>& prefixes, bool split) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& p : prefixes) {
    if (!split || p.bits != 0) {
      out.push_back(p);
      continue;
    }
    IPPrefix low{p.addr, 1};
    std::array<uint8_t, 16> high{};
    high[0] = 0x80;
    IPPrefix upper{p.addr.is4() ? IPAddr::v4({0x80, 0, 0, 0}) : IPAddr::v6(high), 1};
    out.push_back(low);
    out.push_back(upper);
  }
  return out;
}

Status TunInbound::start() {
  const std::string tunName = "tun \"" + tun_.name + "\"";
  auto device = host_.openTun(tun_.name);
  if (!device) return device.error().wrap("open " + tunName);
  device_ = std::move(*device);
  undo_.push("close " + tunName, [this] {
    device_.reset();
    return Status();
  });
  const InterfaceId id = device_->id();
  // Flushed once everything else is undone, so that no answer cached while
  // the engine ran outlives it.
  undo_.push("flush dns cache", [this] { return host_.flushDnsCache(); });

  SocketBinder bind;
  if (outbound_) bind = [o = outbound_](NativeSocket s, const IPAddr& to) { return o->bind(s, to); };
  auto dataPath = DataPath::start(plan_, device_->packets(), std::move(bind));
  if (!dataPath) return dataPath.error();
  dataPath_ = std::move(*dataPath);

  // The filters come before the routes, so no DNS query leaves beside the
  // adapter once the host's traffic is drawn into it.
  if (tun_.blockDnsLeak) {
    auto block = host_.blockDnsOutside(id);
    if (!block) return block.error().wrap("block dns outside " + tunName);
    dnsBlock_ = std::move(*block);
    undo_.push("unblock dns", [this] {
      dnsBlock_.reset();
      return Status();
    });
  }

  for (int attempt = 0;; ++attempt) {
    UndoStack steps;
    Status st = configure(id, steps);
    if (st) {
      undo_.adopt(std::move(steps));
      break;
    }
    (void)steps.run();
    if (!host_.notFound(st.error()) || attempt == kConfigureRetries) return st;
    host_.pause(kConfigurePause);
  }

  if (auto st = host_.flushDnsCache(); !st) return st.error().wrap("flush dns cache");
  return {};
}

Status TunInbound::configure(InterfaceId id, UndoStack& undo) {
  auto oldMtu = host_.mtu(id);
  if (!oldMtu) return oldMtu.error().wrap("read mtu");
  if (*oldMtu != tun_.mtu) {
    // Recorded first: a set that fails halfway (one family of two) is
    // given back too.
    undo.push("restore mtu", [this, id, old = *oldMtu] { return host_.setMtu(id, old); });
    if (auto st = host_.setMtu(id, tun_.mtu); !st) return st.error().wrap("set mtu");
  }
  if (auto st = host_.tuneAdapter(id); !st) return st.error().wrap("adapter settings");

  if (!tun_.dns.empty()) {
    if (auto st = host_.setDns(id, tun_.dns); !st) return st.error().wrap("set dns");
    undo.push("clear dns", [this, id] { return host_.clearDns(id); });
  }

  // An adapter without IPv6 carries the IPv4 traffic: its IPv6 steps are
  // left out rather than failed.
  const bool ipv6 = host_.carriesIpv6(id);
  bool skipped = false;
  auto skip = [&](const IPPrefix& p) {
    if (ipv6 || p.addr.is4()) return false;
    skipped = true;
    return true;
  };

  for (const IPPrefix& a : tun_.addresses) {
    if (skip(a)) continue;
    auto added = host_.addAddress(id, a);
    if (!added) return added.error().wrap("add address " + a.str());
    if (*added) undo.push("remove address " + a.str(), [this, id, a] { return host_.removeAddress(id, a); });
  }

  bool routesSkipped = false;
  for (const IPPrefix& p : tunRoutes(tun_.routes, host_.splitDefaultRoutes())) {
    if (skip(p)) {
      routesSkipped = true;
      continue;
    }
    Route r{p, id, 0};
    auto added = host_.addRoute(r);
    if (!added) return added.error().wrap("add route " + p.str());
    if (*added) undo.push("remove route " + p.str(), [this, r] { return host_.removeRoute(r); });
  }
  if (skipped)
    log::line("xray: IPv6 is off on tun \"" + tun_.name + "\": its IPv6 addresses and routes are skipped",
              log::Stream::output);
  if (routesSkipped) {
    // Without its routes IPv6 would leave beside the adapter.
    auto block = host_.blockIpv6Outside(id);
    if (!block) return block.error();
    if (*block) {
      auto held = std::shared_ptr<HostHold>(std::move(*block));
      undo.push("unblock ipv6", [held]() mutable {
        held.reset();
        return Status();
      });
    }
  }
  return {};
}

Status TunInbound::close() {
  dataPath_.reset();
  Status first;
  if (outbound_) {
    if (auto st = outbound_->close(); !st) first = st.error().wrap(outbound_->name());
  }
  if (auto st = undo_.run(); !st && first) first = st;
  return first;
}

}  // namespace orlinq::proxy
