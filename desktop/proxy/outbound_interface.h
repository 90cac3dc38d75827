// Keeps the engine's own connections off its adapter: follows the physical
// interface with the best default route (chosen again on every route or
// link change), keeps weak-host sending off on it, and binds each outgoing
// socket to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/component.h"
#include "proxy/host.h"

namespace orlinq::proxy {

class OutboundInterface : public Component {
 public:
  // `adapter` is the name of the engine's own adapter, never chosen.
  OutboundInterface(std::string adapter, Host& host) : adapter_(std::move(adapter)), host_(host) {}
  ~OutboundInterface() override { (void)close(); }

  const char* name() const override { return "outbound interface"; }
  Status start() override;
  Status close() override;

  // Binds a socket about to connect to `destination`. Loopback destinations
  // stay unbound. Without a physical interface the connection fails.
  Status bind(NativeSocket socket, const IPAddr& destination);

  std::optional<PhysicalInterface> current() const;

 private:
  // Asks the host for the best interface now; a new one gets weak-host
  // sending switched off, the one before gets it back.
  Status choose();
  // After a change: a failed query keeps the last choice, since it says
  // nothing about the routes.
  void follow();

  const std::string adapter_;
  Host& host_;
  std::unique_ptr<HostHold> watch_;
  std::mutex chooseMu_;  // held across a query and its result
  mutable std::mutex mu_;
  std::optional<PhysicalInterface> current_;  // guarded by mu_
  std::unique_ptr<HostHold> strongSend_;      // guarded by chooseMu_
};

}  // namespace orlinq::proxy
