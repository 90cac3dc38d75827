// One request line through the decoder and the service record, with engines
// that start a stand-in tunnel: every line either is refused as a bad
// request or gets one well-formed answer, and the record's state stays
// consistent with what it answered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helper/local.h"
#include "helper/protocol.h"
#include "helper/service.h"

namespace {

using namespace orlinq;

struct StandIn : Tunnel {
  void close() override {}
  std::string iface() const override { return "standin"; }
};

Engines standInEngines() {
  Engines e;
  e.startAWG = [](const AWGConfig& c, const PrefixList& v4) -> TunnelResult {
    for (const auto& p : v4)
      if (!p.addr.is4()) __builtin_trap();  // only IPv4 prefixes reach the awg engine
    if (c.port == 0) return Error("invalid port");
    return std::unique_ptr<Tunnel>(new StandIn);
  };
  e.startXray = [](std::string_view outbound, const PrefixList&) -> TunnelResult {
    if (outbound.empty()) return Error("xray config: no outbound");
    return std::unique_ptr<Tunnel>(new StandIn);
  };
  e.ifaceBytes = [](const std::string&) { return std::pair<uint64_t, uint64_t>(1, 2); };
  return e;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = decodeRequest(line);
  if (!req) return 0;
  if (req->local) {
    check(req->local->v4.size() <= kMaxLocalRanges + 1);
    check(req->local->v6.size() <= kMaxLocalRanges + 1);
  }
  static Service svc(standInEngines());
  Response r = svc.handle(*req);
  std::string wire = encodeResponse(r);
  // One line: no line feed before its end.
  check(!wire.empty() && wire.find('\n') == wire.size() - 1);
  check(r.version == "2");
  if (r.ok) check(r.error.empty() && r.up == !r.engine.empty());
  if (!r.ok) check(!r.error.empty() && !r.up && r.rx == 0 && r.tx == 0);
  if (req->cmd == "up" && r.ok) check(r.engine == req->engine);
  // The record answers "status" with what the command left.
  Request status;
  status.cmd = "status";
  Response s = svc.handle(status);
  check(s.ok);
  if (req->cmd == "status" || req->cmd == "up" || req->cmd == "down") check(s.up == r.up);
  return 0;
}
