// What the engine runs: the configuration checked and turned into typed
// values. Every value here is one the engine supports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "proxy/config.h"

namespace orlinq::proxy {

enum class LogLevel { Debug, Info, Warning, Error, None };

struct TunPlan {
  std::string tag;
  std::string name;
  uint32_t mtu = 1500;
  std::vector<IPPrefix> addresses;  // the adapter's own, host bits kept
  std::vector<IPPrefix> routes;     // drawn into the adapter, host bits cleared
  bool autoOutboundsInterface = false;
  std::vector<IPAddr> dns;
  bool blockDnsLeak = false;
  bool sniff = false;
  bool sniffRouteOnly = false;
  bool sniffHttp = false, sniffTls = false, sniffQuic = false;
};

using UserId = std::array<uint8_t, 16>;

enum class Flow { None, Vision };
enum class Transport { Tcp, WebSocket };
enum class Security { None, Tls, Reality };

struct TlsPlan {
  std::string serverName;  // empty: the server's address
  std::string fingerprint;
  std::vector<std::string> alpn;
};

struct WsPlan {
  std::string path = "/";
  std::string host;
};

struct RealityPlan {
  std::string serverName;
  std::string fingerprint;
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 8> shortId{};  // zero-padded
  std::string spiderX;
};

struct VlessPlan {
  IPAddr address;
  uint16_t port = 0;
  UserId id{};
  Flow flow = Flow::None;
  uint32_t level = 0;
  Transport transport = Transport::Tcp;
  WsPlan ws;
  Security security = Security::None;
  TlsPlan tls;
  RealityPlan reality;
};

struct OutboundPlan {
  enum class Kind { Vless, Freedom };
  std::string tag;
  Kind kind = Kind::Freedom;
  VlessPlan vless;  // for Kind::Vless
};

struct RulePlan {
  std::vector<IPPrefix> ip;  // host bits cleared
  size_t outbound = 0;       // index into Plan::outbounds
};

struct Plan {
  LogLevel logLevel = LogLevel::Warning;
  std::vector<IPAddr> dnsServers;
  std::optional<TunPlan> tun;
  std::vector<OutboundPlan> outbounds;  // the first is the default
  std::vector<RulePlan> rules;          // first match wins
};

// Checks the configuration and turns it into the plan, refusing every value
// the engine does not support with a reason naming the setting.
Result<Plan> build(const Config& config);

}  // namespace orlinq::proxy
