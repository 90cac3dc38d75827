// The TUN inbound: opens or creates the adapter, gives the host its
// settings (MTU, addresses, routes, DNS server, DNS filters) recording the
// undo of each change, and runs the data path over the adapter's packets.
#pragma once

#include <memory>

#include "proxy/component.h"
#include "proxy/host.h"
#include "proxy/plan.h"

namespace orlinq::proxy {

class DataPath;
class OutboundInterface;

class TunInbound : public Component {
 public:
  // `plan` must have a TUN inbound. `outbound` (may be null) binds each
  // socket the data path opens; it is closed before the host changes are
  // undone.
  TunInbound(const Plan& plan, Host& host, OutboundInterface* outbound);
  ~TunInbound() override;

  const char* name() const override { return "tun inbound"; }
  // Opens the adapter and starts the data path on it, puts the DNS filters
  // in place, then configures the adapter (MTU and settings, DNS server,
  // addresses, then the routes that draw the host's traffic in). While the
  // host reports the adapter as not found, the configuration is undone and
  // tried again after a second, at most kConfigureRetries times. The DNS
  // cache is flushed last.
  Status start() override;
  // In order: the data path stops (no connection is left while the routes
  // go), the outbound interface stops following changes, then every host
  // change is undone newest first: routes, addresses, DNS server, MTU,
  // filters, a DNS cache flush, and the adapter released.
  Status close() override;

  static constexpr int kConfigureRetries = 15;
  static constexpr std::chrono::milliseconds kConfigurePause{1000};

 private:
  // One attempt at the adapter's configuration; its undo goes to `undo`.
  Status configure(InterfaceId id, UndoStack& undo);

  const Plan plan_;
  const TunPlan& tun_;
  Host& host_;
  OutboundInterface* outbound_;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<DataPath> dataPath_;
  std::unique_ptr<HostHold> dnsBlock_;
  UndoStack undo_;
};

// The routes that draw `prefixes` into the adapter; with `split`, a prefix
// of length 0 becomes its two halves.
std::vector<IPPrefix> tunRoutes(const std::vector<IPPrefix>& prefixes, bool split);

}  // namespace orlinq::proxy
