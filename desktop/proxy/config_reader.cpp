// Reading the engine document into the configuration records, on the pull
// reader of the control protocol so both follow one set of JSON rules.
#include <string>

#include "common/json.h"
#include "proxy/config.h"
#include "proxy/whole_number.h"

namespace orlinq::proxy {
namespace {

using json::Kind;

// The value of a refused setting is quoted up to this many bytes.
constexpr size_t kQuoteMax = 64;

class Decoder {
 public:
  explicit Decoder(std::string_view text) : r_(text) {}

  json::Reader& reader() { return r_; }

  // Every decoder consumes one value and returns false on a refusal (the
  // reason set) or on malformed text (the reader failed).

  bool text(std::string& field) {
    auto k = r_.peek();
    if (k == Kind::Null) return r_.readNull();
    if (k == Kind::String) return r_.readString(field);
    return refuse("is not a string");
  }

  bool optText(std::optional<std::string>& field) {
    if (r_.peek() == Kind::Null) {
      field.reset();
      return r_.readNull();
    }
    std::string v;
    if (!text(v)) return false;
    field = std::move(v);
    return true;
  }

  bool flag(bool& field) {
    auto k = r_.peek();
    if (k == Kind::Null) return r_.readNull();
    if (k == Kind::True || k == Kind::False) return r_.readBool(field);
    return refuse("is not true or false");
  }

  template <class Int>
  bool whole(Int& field, uint64_t max) {
    auto k = r_.peek();
    if (k == Kind::Null) return r_.readNull();
    std::string_view raw;
    uint64_t v = 0;
    if (k != Kind::Number) return refuse(wholeText(max));
    if (!r_.readNumber(raw)) return false;
    if (!parseWhole(raw, max, v)) return refuseQuoted(raw, wholeText(max));
    field = static_cast<Int>(v);
    return true;
  }

  template <class Int>
  bool optWhole(std::optional<Int>& field, uint64_t max) {
    if (r_.peek() == Kind::Null) {
      field.reset();
      return r_.readNull();
    }
    Int v{};
    if (!whole(v, max)) return false;
    field = v;
    return true;
  }

  // A JSON array, each element by `element` with "[i]" on the path. Null
  // empties the list.
  template <class T, class F>
  bool list(std::vector<T>& field, F&& element) {
    auto k = r_.peek();
    if (k == Kind::Null) {
      field.clear();
      return r_.readNull();
    }
    if (k != Kind::Array) return refuse("is not an array");
    if (!r_.beginArray()) return false;
    field.clear();
    size_t base = path_.size();
    while (r_.nextElement()) {
      path_.append("[").append(std::to_string(field.size())).append("]");
      bool ok = element(field.emplace_back());
      path_.resize(base);
      if (!ok) return false;
    }
    return !r_.failed();
  }

  bool textList(std::vector<std::string>& field) {
    return list(field, [this](std::string& s) {
      // Inside a list a null is not "absent": every entry is a string.
      if (r_.peek() == Kind::Null) return refuse("is not a string");
      return text(s);
    });
  }

  // A JSON object into a record: each member whose name selects one of
  // `names` goes to member(index); others are skipped. Null keeps defaults.
  template <size_t N, class F>
  bool record(const std::string_view (&names)[N], F&& member) {
    auto k = r_.peek();
    if (k == Kind::Null) return r_.readNull();
    if (k != Kind::Object) return refuse("is not an object");
    if (!r_.beginObject()) return false;
    std::string name;
    size_t base = path_.size();
    while (r_.nextMember(name)) {
      int f = json::selectField(name, names, static_cast<int>(N));
      if (f < 0) {
        if (!r_.skip()) return false;
        continue;
      }
      if (base) path_ += '.';
      path_.append(names[f]);
      bool ok = member(f);
      path_.resize(base);
      if (!ok) return false;
    }
    return !r_.failed();
  }

  template <class T, size_t N, class F>
  bool optRecord(std::optional<T>& field, const std::string_view (&names)[N], F&& member) {
    if (r_.peek() == Kind::Null) {
      field.reset();
      return r_.readNull();
    }
    if (!field) field.emplace();
    return record(names, [&](int f) { return member(*field, f); });
  }

  // The refusal of the value that starts here; consumes it.
  bool refuse(std::string_view what) {
    std::string_view raw;
    if (!r_.raw(raw)) return false;  // malformed: reported as such
    return refuseQuoted(raw, what);
  }

  bool refuseQuoted(std::string_view raw, std::string_view what) {
    std::string quoted = json::sanitizeUtf8(raw.substr(0, kQuoteMax));
    if (raw.size() > kQuoteMax) quoted += "...";
    reason_ = (path_.empty() ? std::string("document") : path_) + ": " + quoted + " " +
              std::string(what);
    return false;
  }

  const std::optional<std::string>& reason() const { return reason_; }

 private:
  static std::string wholeText(uint64_t max) {
    return "is not a whole number from 0 to " + std::to_string(max);
  }

  json::Reader r_;
  std::string path_;
  std::optional<std::string> reason_;
};

constexpr uint64_t kU16 = 65535;
constexpr uint64_t kU32 = 4294967295;

constexpr std::string_view kLogNames[] = {"loglevel", "access"};
constexpr std::string_view kDnsNames[] = {"servers"};
constexpr std::string_view kTunNames[] = {"name", "mtu", "gateway", "autoSystemRoutingTable",
                                          "autoOutboundsInterface", "dns",
                                          "autoSystemWfpBlockLeak"};
constexpr std::string_view kSniffNames[] = {"enabled", "routeOnly", "destOverride"};
constexpr std::string_view kInboundNames[] = {"tag", "protocol", "settings", "sniffing"};
constexpr std::string_view kSettingsNames[] = {"address", "port", "id",
                                               "encryption", "flow", "level"};
constexpr std::string_view kTlsNames[] = {"serverName", "fingerprint", "alpn"};
constexpr std::string_view kWsNames[] = {"path", "host"};
constexpr std::string_view kRealityNames[] = {"serverName", "fingerprint", "publicKey",
                                              "shortId", "spiderX"};
constexpr std::string_view kStreamNames[] = {"network", "security", "tlsSettings",
                                             "wsSettings", "realitySettings"};
constexpr std::string_view kOutboundNames[] = {"tag", "protocol", "settings", "streamSettings"};
constexpr std::string_view kRuleNames[] = {"type", "ip", "outboundTag"};
constexpr std::string_view kRoutingNames[] = {"domainStrategy", "rules"};
constexpr std::string_view kConfigNames[] = {"log", "dns", "inbounds", "outbounds", "routing"};

bool tun(Decoder& d, TunSettings& s) {
  return d.record(kTunNames, [&](int f) {
    switch (f) {
      case 0: return d.text(s.name);
      case 1: return d.whole(s.mtu, kU32);
      case 2: return d.textList(s.gateway);
      case 3: return d.textList(s.autoSystemRoutingTable);
      case 4: return d.text(s.autoOutboundsInterface);
      case 5: return d.textList(s.dns);
      default: return d.textList(s.autoSystemWfpBlockLeak);
    }
  });
}

bool inbound(Decoder& d, InboundConfig& in) {
  return d.record(kInboundNames, [&](int f) {
    switch (f) {
      case 0: return d.text(in.tag);
      case 1: return d.text(in.protocol);
      case 2: return tun(d, in.settings);
      default:
        return d.record(kSniffNames, [&](int g) {
          switch (g) {
            case 0: return d.flag(in.sniffing.enabled);
            case 1: return d.flag(in.sniffing.routeOnly);
            default: return d.textList(in.sniffing.destOverride);
          }
        });
    }
  });
}

bool stream(Decoder& d, std::optional<StreamSettings>& field) {
  return d.optRecord(field, kStreamNames, [&](StreamSettings& s, int f) {
    switch (f) {
      case 0: return d.text(s.network);
      case 1: return d.text(s.security);
      case 2:
        return d.optRecord(s.tlsSettings, kTlsNames, [&](TlsSettings& t, int g) {
          switch (g) {
            case 0: return d.text(t.serverName);
            case 1: return d.text(t.fingerprint);
            default: return d.textList(t.alpn);
          }
        });
      case 3:
        return d.optRecord(s.wsSettings, kWsNames, [&](WsSettings& w, int g) {
          return d.text(g == 0 ? w.path : w.host);
        });
      default:
        return d.optRecord(s.realitySettings, kRealityNames, [&](RealitySettings& r, int g) {
          switch (g) {
            case 0: return d.text(r.serverName);
            case 1: return d.text(r.fingerprint);
            case 2: return d.text(r.publicKey);
            case 3: return d.text(r.shortId);
            default: return d.text(r.spiderX);
          }
        });
    }
  });
}

bool outbound(Decoder& d, OutboundConfig& out) {
  return d.record(kOutboundNames, [&](int f) {
    switch (f) {
      case 0: return d.text(out.tag);
      case 1: return d.text(out.protocol);
      case 2:
        return d.optRecord(out.settings, kSettingsNames, [&](OutboundSettings& s, int g) {
          switch (g) {
            case 0: return d.text(s.address);
            case 1: return d.optWhole(s.port, kU16);
            case 2: return d.optText(s.id);
            case 3: return d.text(s.encryption);
            case 4: return d.text(s.flow);
            default: return d.whole(s.level, kU32);
          }
        });
      default: return stream(d, out.streamSettings);
    }
  });
}

bool routing(Decoder& d, RoutingConfig& r) {
  return d.record(kRoutingNames, [&](int f) {
    if (f == 0) return d.text(r.domainStrategy);
    return d.list(r.rules, [&](RuleConfig& rule) {
      return d.record(kRuleNames, [&](int g) {
        switch (g) {
          case 0: return d.text(rule.type);
          case 1: return d.textList(rule.ip);
          default: return d.text(rule.outboundTag);
        }
      });
    });
  });
}

bool config(Decoder& d, Config& c) {
  return d.record(kConfigNames, [&](int f) {
    switch (f) {
      case 0:
        return d.record(kLogNames, [&](int g) {
          return d.text(g == 0 ? c.log.loglevel : c.log.access);
        });
      case 1: return d.record(kDnsNames, [&](int) { return d.textList(c.dns.servers); });
      case 2: return d.list(c.inbounds, [&](InboundConfig& in) { return inbound(d, in); });
      case 3: return d.list(c.outbounds, [&](OutboundConfig& out) { return outbound(d, out); });
      default: return routing(d, c.routing);
    }
  });
}

}  // namespace

Result<Config> readConfig(std::string_view text) {
  Decoder d(text);
  Config c;
  json::Reader& r = d.reader();
  bool ok = r.peek() == Kind::Object ? config(d, c) : (r.peek() && d.refuse("is not an object"));
  if (d.reason()) return Error(*d.reason());
  if (!ok || !r.atEnd()) return Error("invalid JSON at byte " + std::to_string(r.offset()));
  return c;
}

}  // namespace orlinq::proxy
