// The "xray" engine as the service record runs it: the caller's outbound
// whitelisted, the engine document built around it, and the proxy engine
// read, built, created and started from that document in this process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helper/local.h"
#include "helper/engines/lookup.h"
#include "helper/tunnel.h"
#include "proxy/host.h"
#include "proxy/instance.h"

namespace orlinq {

// A running tunnel of the proxy engine; it owns the engine instance.
class XrayTunnel : public Tunnel {
 public:
  explicit XrayTunnel(std::unique_ptr<proxy::Instance> inst) : inst_(std::move(inst)) {}
  // Closes the instance, which undoes every change it made to the host.
  // What closing reports is not the caller's concern.
  void close() override;
  // The engine's adapter, named so by the document.
  std::string iface() const override { return "Orlinq"; }

 private:
  std::unique_ptr<proxy::Instance> inst_;
};

// What a start works with besides the request.
struct XrayDeps {
  Resolver resolve = systemResolve;
  std::shared_ptr<proxy::Host> host;  // the host network the engine changes
};

// Errors, in the order of the steps: cleanOutbound's and xrayJSON's
// unchanged; "xray config: " and the reason for a document the engine's
// reader or build refuses; "xray: " and the cause when the instance cannot
// be created or started. A failed start is closed before the error is
// returned, so nothing of it is left on the host.
TunnelResult startXray(std::string_view outbound, const PrefixList& prefixes,
                       const XrayDeps& deps);

}  // namespace orlinq
