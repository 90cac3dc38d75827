// The build: every setting checked against what the engine supports, then
// turned into the plan. Outbounds are in build_outbound.cpp.
#include <algorithm>

#include "common/json.h"
#include "proxy/build_detail.h"
#include "proxy/plan.h"

namespace orlinq::proxy {
namespace detail {

std::string quote(std::string_view text) {
  std::string out;
  json::writeString(out, text.substr(0, 64));
  if (text.size() > 64) out += "...";
  return out;
}

Error refuse(const std::string& path, std::string_view value, std::string_view what) {
  return Error(path + ": " + quote(value) + " " + std::string(what));
}

}  // namespace detail

namespace {

using detail::refuse;

std::string at(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

Result<std::vector<IPAddr>> addresses(const std::vector<std::string>& texts,
                                      const std::string& path) {
  std::vector<IPAddr> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto a = parseIP(texts[i]);
    if (!a) return refuse(at(path, i), texts[i], "is not an IP address");
    out.push_back(*a);
  }
  return out;
}

// Prefixes; `masked` clears the host bits (routes and rules match networks).
Result<std::vector<IPPrefix>> prefixes(const std::vector<std::string>& texts,
                                       const std::string& path, bool masked) {
  std::vector<IPPrefix> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto p = parsePrefix(texts[i]);
    if (!p) return refuse(at(path, i), texts[i], "is not an IP prefix");
    out.push_back(masked ? p->masked() : *p);
  }
  return out;
}

bool interfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

Result<TunPlan> buildTun(const InboundConfig& in, const std::string& path) {
  TunPlan t;
  const TunSettings& s = in.settings;
  const std::string sp = path + ".settings";
  t.tag = in.tag;
  if (!interfaceName(s.name))
    return refuse(sp + ".name", s.name,
                  "is not an interface name (1 to 15 letters, digits, \"-\", \"_\" or \".\")");
  t.name = s.name;
  if (s.mtu != 0) {
    // IPv6 travels through the adapter too, and needs at least 1280.
    if (s.mtu < 1280 || s.mtu > 65535)
      return Error(sp + ".mtu: " + std::to_string(s.mtu) + " is not from 1280 to 65535");
    t.mtu = s.mtu;
  }
  auto gateway = prefixes(s.gateway, sp + ".gateway", false);
  if (!gateway) return gateway.error();
  t.addresses = std::move(*gateway);
  auto routes = prefixes(s.autoSystemRoutingTable, sp + ".autoSystemRoutingTable", true);
  if (!routes) return routes.error();
  t.routes = std::move(*routes);
  if (!oneOf(s.autoOutboundsInterface, {"", "auto"}))
    return refuse(sp + ".autoOutboundsInterface", s.autoOutboundsInterface,
                  "is not supported (only \"auto\")");
  t.autoOutboundsInterface = s.autoOutboundsInterface == "auto";
  auto dns = addresses(s.dns, sp + ".dns");
  if (!dns) return dns.error();
  t.dns = std::move(*dns);
  for (size_t i = 0; i < s.autoSystemWfpBlockLeak.size(); ++i) {
    if (s.autoSystemWfpBlockLeak[i] != "dns")
      return refuse(at(sp + ".autoSystemWfpBlockLeak", i), s.autoSystemWfpBlockLeak[i],
                    "is not supported (only \"dns\")");
    t.blockDnsLeak = true;
  }
  t.sniff = in.sniffing.enabled;
  t.sniffRouteOnly = in.sniffing.routeOnly;
  const auto& dest = in.sniffing.destOverride;
  for (size_t i = 0; i < dest.size(); ++i) {
    if (dest[i] == "http") t.sniffHttp = true;
    else if (dest[i] == "tls") t.sniffTls = true;
    else if (dest[i] == "quic") t.sniffQuic = true;
    else
      return refuse(at(path + ".sniffing.destOverride", i), dest[i],
                    "is not supported (only \"http\", \"tls\" and \"quic\")");
  }
  return t;
}

Status buildRouting(const RoutingConfig& r, Plan& plan) {
  if (!oneOf(r.domainStrategy, {"", "AsIs"}))
    return refuse("routing.domainStrategy", r.domainStrategy, "is not supported (only \"AsIs\")");
  for (size_t i = 0; i < r.rules.size(); ++i) {
    const RuleConfig& rule = r.rules[i];
    const std::string path = at("routing.rules", i);
    if (!oneOf(rule.type, {"", "field"}))
      return refuse(path + ".type", rule.type, "is not supported (only \"field\")");
    if (rule.ip.empty()) return Error(path + ".ip: a rule needs at least one prefix");
    RulePlan rp;
    auto ip = prefixes(rule.ip, path + ".ip", true);
    if (!ip) return ip.error();
    rp.ip = std::move(*ip);
    auto target = std::find_if(plan.outbounds.begin(), plan.outbounds.end(),
                               [&](const OutboundPlan& o) { return o.tag == rule.outboundTag; });
    if (rule.outboundTag.empty() || target == plan.outbounds.end())
      return refuse(path + ".outboundTag", rule.outboundTag, "names no outbound");
    rp.outbound = static_cast<size_t>(target - plan.outbounds.begin());
    plan.rules.push_back(std::move(rp));
  }
  return {};
}

}  // namespace

Result<Plan> build(const Config& config) {
  Plan plan;
  constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"", LogLevel::Warning},    {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warning", LogLevel::Warning}, {"error", LogLevel::Error}, {"none", LogLevel::None}};
  auto level = std::find_if(std::begin(kLevels), std::end(kLevels),
                            [&](const auto& l) { return l.first == config.log.loglevel; });
  if (level == std::end(kLevels))
    return refuse("log.loglevel", config.log.loglevel,
                  "is not one of \"debug\", \"info\", \"warning\", \"error\" and \"none\"");
  plan.logLevel = level->second;
  if (!oneOf(config.log.access, {"", "none"}))
    return refuse("log.access", config.log.access, "is not supported (only \"none\")");

  auto servers = addresses(config.dns.servers, "dns.servers");
  if (!servers) return servers.error();
  plan.dnsServers = std::move(*servers);

  for (size_t i = 0; i < config.inbounds.size(); ++i) {
    const std::string path = at("inbounds", i);
    const InboundConfig& in = config.inbounds[i];
    if (in.protocol != "tun")
      return refuse(path + ".protocol", in.protocol, "is not supported (only \"tun\")");
    if (plan.tun) return Error(path + ": only one tun inbound is supported");
    auto tun = buildTun(in, path);
    if (!tun) return tun.error();
    plan.tun = std::move(*tun);
  }

  auto outbounds = detail::buildOutbounds(config.outbounds);
  if (!outbounds) return outbounds.error();
  plan.outbounds = std::move(*outbounds);

  if (auto st = buildRouting(config.routing, plan); !st) return st.error();
  return plan;
}

}  // namespace orlinq::proxy
