// The running tunnel as the service record sees it, and the set of engine
// calls that make one. Engines implement these without knowing the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/ip.h"
#include "helper/local.h"
#include "helper/protocol.h"

namespace orlinq {

// A running tunnel as the service record sees it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Tears the tunnel down completely. Called exactly once.
  virtual void close() = 0;
  // The network interface whose byte counters describe the tunnel.
  virtual std::string iface() const = 0;
};

using TunnelResult = Result<std::unique_ptr<Tunnel>>;

// What the service record needs from the engines and the host. Each member
// may be left empty; the record then answers with a clear error (or zero
// counters) instead of calling it.
struct Engines {
  std::function<TunnelResult(const AWGConfig&, const PrefixList& v4)> startAWG;
  std::function<TunnelResult(std::string_view outbound, const PrefixList& prefixes)>
      startXray;
  std::function<std::pair<uint64_t, uint64_t>(const std::string& iface)> ifaceBytes;
  // Called once the data folder is ready, before any connection: undoes
  // the host changes an earlier process recorded there and did not undo,
  // and records this process's changes there from then on.
  std::function<void(const std::string& dataDir)> recover;
};

}  // namespace orlinq
