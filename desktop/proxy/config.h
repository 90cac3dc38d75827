// The engine's configuration records: every setting the engine document can
// hold, as read, before any check of meaning. A member that is absent (or
// null) leaves its setting at the value given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orlinq::proxy {

struct LogConfig {
  std::string loglevel;  // "debug", "info", "warning", "error", "none"; empty: "warning"
  std::string access;    // only "none" (or empty): no per-connection log
};

struct DnsConfig {
  std::vector<std::string> servers;  // IP addresses of the built-in DNS client
};

struct TunSettings {
  std::string name;                                  // the adapter's name
  uint32_t mtu = 0;                                  // 0: the default
  std::vector<std::string> gateway;                  // the adapter's addresses, as prefixes
  std::vector<std::string> autoSystemRoutingTable;   // prefixes drawn into the adapter
  std::string autoOutboundsInterface;                // "auto" or empty
  std::vector<std::string> dns;                      // the adapter's DNS servers
  std::vector<std::string> autoSystemWfpBlockLeak;   // "dns": block DNS off the adapter
};

struct SniffingConfig {
  bool enabled = false;
  bool routeOnly = false;
  std::vector<std::string> destOverride;  // "http", "tls", "quic"
};

struct InboundConfig {
  std::string tag;
  std::string protocol;
  TunSettings settings;
  SniffingConfig sniffing;
};

// The settings of an outbound; which of them apply depends on its protocol.
struct OutboundSettings {
  std::string address;
  std::optional<uint16_t> port;
  std::optional<std::string> id;  // the VLESS user ID
  std::string encryption;
  std::string flow;
  uint32_t level = 0;
};

struct TlsSettings {
  std::string serverName;
  std::string fingerprint;
  std::vector<std::string> alpn;
};

struct WsSettings {
  std::string path;
  std::string host;
};

struct RealitySettings {
  std::string serverName;
  std::string fingerprint;
  std::string publicKey;  // X25519, base64url without padding
  std::string shortId;    // up to 16 hex digits
  std::string spiderX;
};

struct StreamSettings {
  std::string network;   // "tcp"/"raw" or "ws"; empty: TCP
  std::string security;  // "none", "tls" or "reality"; empty: none
  std::optional<TlsSettings> tlsSettings;
  std::optional<WsSettings> wsSettings;
  std::optional<RealitySettings> realitySettings;
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;
  std::optional<OutboundSettings> settings;
  std::optional<StreamSettings> streamSettings;
};

struct RuleConfig {
  std::string type;  // "field" or empty
  std::vector<std::string> ip;
  std::string outboundTag;
};

struct RoutingConfig {
  std::string domainStrategy;  // "AsIs" or empty
  std::vector<RuleConfig> rules;
};

struct Config {
  LogConfig log;
  DnsConfig dns;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
};

// Reads a document into the records. Member names select settings exactly,
// else without regard to letter case; members no setting takes are skipped
// (still checked as JSON). A value of the wrong type or out of range is
// refused with a reason naming the setting by its path and the value as
// written: `outbounds[0].settings.port: 443.5 is not a whole number from 0
// to 65535`. Malformed text gives "invalid JSON at byte N".
Result<Config> readConfig(std::string_view text);

}  // namespace orlinq::proxy
