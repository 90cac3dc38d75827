#include "proxy/datapath/context.h"

#include <cstdio>

#include "common/log.h"

namespace orlinq::proxy {
namespace {

std::vector<PrefixTable> ruleTables(const Plan& plan) {
  std::vector<PrefixTable> out;
  for (const RulePlan& rule : plan.rules) {
    std::vector<std::pair<IPPrefix, uint32_t>> prefixes;
    prefixes.reserve(rule.ip.size());
    for (const IPPrefix& p : rule.ip) prefixes.push_back({p, 0});
    out.emplace_back(prefixes);
  }
  return out;
}

}  // namespace

Context::Context(asio::io_context& loop, const Plan& p, SocketBinder binder, Limits l)
    : io(loop), plan(p), limits(l), rules(ruleTables(p)), bind(std::move(binder)),
      down(l.queuedDown, l.tcpRelays), batching(loop), scratch(new uint8_t[kScratch]) {}

const OutboundPlan& Context::route(const IPAddr& destination) const {
  for (size_t r = 0; r < rules.size(); ++r)
    if (rules[r].lookup(destination)) return plan.outbounds[plan.rules[r].outbound];
  return plan.outbounds.front();
}

void Context::logOnce(Limit limit, std::string_view text) {
  if (logged[size_t(limit)]) return;
  logged[size_t(limit)] = true;
  log(LogLevel::Warning, text);
}

void Context::log(LogLevel level, std::string_view text) const {
  if (level < plan.logLevel) return;
  static constexpr const char* kNames[] = {"Debug", "Info", "Warning", "Error", "None"};
  // One call, one line, whatever the text holds (names sniffed from the
  // host's traffic, servers' answers).
  std::string line = log::stamp() + " [" + kNames[int(level)] + "] " + log::printable(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orlinq::proxy
