// The TUN inbound: opens or creates the adapter and gives the host its
// settings (MTU, addresses, routes, DNS server, DNS filters), recording the
// undo of each change. Its packets are not handled yet.
#pragma once

#include <memory>

#include "proxy/component.h"
#include "proxy/host.h"
#include "proxy/plan.h"

namespace orlinq::proxy {

class TunInbound : public Component {
 public:
  TunInbound(const TunPlan& plan, Host& host) : plan_(plan), host_(host) {}
  ~TunInbound() override { (void)close(); }

  const char* name() const override { return "tun inbound"; }
  Status start() override;
  Status close() override;

 private:
  const TunPlan plan_;
  Host& host_;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<HostHold> dnsBlock_;
  UndoStack undo_;
};

// The routes that draw `prefixes` into the adapter; with `split`, a prefix
// of length 0 becomes its two halves.
std::vector<IPPrefix> tunRoutes(const std::vector<IPPrefix>& prefixes, bool split);

}  // namespace orlinq::proxy
