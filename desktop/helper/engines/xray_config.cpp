#include "helper/engines/xray_config.h"

#include <initializer_list>
#include <utility>

namespace orlinq {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Copies each listed member that `from` holds, whatever its value (null
// included), under the same name. Members not listed are left behind.
void copyListed(const Value& from, Object& to, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const Value* v = from.find(name)) to.insert_or_assign(name, *v);
  }
}

// When `from` holds `object` as an object, puts under the same name a new
// object with the copies of its listed members (empty when none is there).
void copyListed(const Value& from, Object& to, const char* object,
                std::initializer_list<const char*> names) {
  const Value* inner = from.find(object);
  if (inner == nullptr || !inner->isObject()) return;
  Object copy;
  copyListed(*inner, copy, names);
  to.insert_or_assign(object, std::move(copy));
}

Value strings(std::initializer_list<const char*> items) {
  Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

}  // namespace

Result<Value> cleanOutbound(std::string_view raw, const Resolver& resolve) {
  auto parsed = json::parse(raw);
  if (!parsed) return Error("invalid connection settings");
  // The literal null reads as an object without members.
  Value in = parsed->isNull() ? Value(Object{}) : std::move(*parsed);
  if (!in.isObject()) return Error("invalid connection settings");

  const Value* protocol = in.find("protocol");
  if (protocol == nullptr || !protocol->isString() || protocol->asString() != "vless") {
    return Error("unsupported connection type");
  }

  const Value* settings = in.find("settings");
  if (settings == nullptr || !settings->isObject()) return Error("invalid connection settings");

  const Value* addressValue = settings->find("address");
  const Value* portValue = settings->find("port");
  std::string address =
      addressValue != nullptr && addressValue->isString() ? addressValue->asString() : "";
  double port = portValue != nullptr && portValue->isNumber() ? portValue->asNumber() : 0;
  // A fractional port inside the range passes; the engine refuses it later.
  if (address.empty() || port < 1 || port > 65535) return Error("invalid connection settings");

  auto server = lookupIP(address, resolve);
  if (!server) return server.error();

  Object outSettings;
  copyListed(*settings, outSettings, {"id", "encryption", "flow", "level"});
  outSettings.insert_or_assign("address", server->str());
  outSettings.insert_or_assign("port", port);

  Object out;
  out.emplace("tag", "proxy");
  out.emplace("protocol", "vless");
  out.emplace("settings", std::move(outSettings));

  const Value* stream = in.find("streamSettings");
  if (stream != nullptr && stream->isObject()) {
    Object outStream;
    copyListed(*stream, outStream, {"network", "security"});
    copyListed(*stream, outStream, "realitySettings",
               {"serverName", "fingerprint", "publicKey", "shortId", "spiderX"});
    copyListed(*stream, outStream, "tlsSettings", {"serverName", "fingerprint", "alpn"});
    copyListed(*stream, outStream, "wsSettings", {"path", "host"});
    out.emplace("streamSettings", std::move(outStream));
  }
  return Value(std::move(out));
}

Result<std::string> xrayJSON(const Value& outbound, const PrefixList& prefixes) {
  Object inboundSettings;
  inboundSettings.emplace("name", "Orlinq");
  inboundSettings.emplace("mtu", 1400);
  inboundSettings.emplace("gateway", strings({"169.254.10.1/30"}));
  inboundSettings.emplace("autoSystemRoutingTable", strings({"0.0.0.0/0", "::/0"}));
  inboundSettings.emplace("autoOutboundsInterface", "auto");
  inboundSettings.emplace("dns", strings({"1.1.1.1"}));
  inboundSettings.emplace("autoSystemWfpBlockLeak", strings({"dns"}));

  Object sniffing;
  sniffing.emplace("enabled", true);
  sniffing.emplace("routeOnly", true);
  sniffing.emplace("destOverride", strings({"http", "tls", "quic"}));

  Object inbound;
  inbound.emplace("tag", "tun");
  inbound.emplace("protocol", "tun");
  inbound.emplace("settings", std::move(inboundSettings));
  inbound.emplace("sniffing", std::move(sniffing));

  Object log;
  log.emplace("loglevel", "warning");
  log.emplace("access", "none");

  Object dns;
  dns.emplace("servers", strings({"1.1.1.1"}));

  Array outbounds{outbound};

  Object doc;
  doc.emplace("log", std::move(log));
  doc.emplace("dns", std::move(dns));
  doc.emplace("inbounds", Array{Value(std::move(inbound))});

  if (!prefixes.empty()) {
    Object direct;
    direct.emplace("tag", "direct");
    direct.emplace("protocol", "freedom");
    outbounds.emplace_back(std::move(direct));

    Array ip;
    ip.reserve(prefixes.size());
    for (const IPPrefix& p : prefixes) ip.emplace_back(p.str());

    Object rule;
    rule.emplace("type", "field");
    rule.emplace("ip", std::move(ip));
    rule.emplace("outboundTag", "direct");

    Object routing;
    routing.emplace("domainStrategy", "AsIs");
    routing.emplace("rules", Array{Value(std::move(rule))});
    doc.emplace("routing", std::move(routing));
  }
  doc.emplace("outbounds", std::move(outbounds));

  // Map order gives every object's members in ascending byte order.
  return json::write(Value(std::move(doc)));
}

}  // namespace orlinq
