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

class TunInbound : public Component {
 public:
  // `plan` must have a TUN inbound; `bind` (may be empty) binds each socket
  // the data path opens.
  TunInbound(const Plan& plan, Host& host, SocketBinder bind);
  ~TunInbound() override;

  const char* name() const override { return "tun inbound"; }
  // The data path starts once the adapter has its address and before the
  // routes draw the host's traffic in.
  Status start() override;
  // The data path stops first, so that no connection of it is left while
  // the routes and addresses go; then every host change is undone.
  Status close() override;

 private:
  const Plan plan_;
  const TunPlan& tun_;
  Host& host_;
  SocketBinder bind_;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<DataPath> dataPath_;
  std::unique_ptr<HostHold> dnsBlock_;
  UndoStack undo_;
};

// The routes that draw `prefixes` into the adapter; with `split`, a prefix
// of length 0 becomes its two halves.
std::vector<IPPrefix> tunRoutes(const std::vector<IPPrefix>& prefixes, bool split);

}  // namespace orlinq::proxy
