#include "helper/engines/lookup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "helper/engines/query_resolver.h"

namespace orlinq {

Result<IPAddr> lookupIP(std::string_view host, const Resolver& resolve) {
  if (auto literal = parseIP(host, Zone::Allowed)) return *literal;

  std::string name(host);
  auto answers = resolve(name);
  if (!answers) return answers.error();
  for (const IPAddr& a : *answers) {
    if (a.is4()) return a;
    if (a.isV4Mapped()) return a.unmap();
  }
  return Error("no address for " + name);
}

Resolver boundedResolver(Resolver inner, std::chrono::milliseconds limit) {
  // Queries given up on but still running, across every call.
  auto abandoned = std::make_shared<std::atomic<int>>(0);
  return [inner = std::move(inner), limit, abandoned](const std::string& host)
             -> Result<std::vector<IPAddr>> {
    constexpr int kMaxAbandoned = 4;
    if (abandoned->load() >= kMaxAbandoned) return Error("name resolution busy");
    struct Slot {
      std::mutex mu;
      std::condition_variable done;
      std::optional<Result<std::vector<IPAddr>>> answer;
      bool gaveUp = false;
    };
    auto slot = std::make_shared<Slot>();
    try {
      std::thread([inner, host, slot, abandoned] {
        auto answer = inner(host);
        std::lock_guard lock(slot->mu);
        if (slot->gaveUp) {
          --*abandoned;
          return;
        }
        slot->answer = std::move(answer);
        slot->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return Error("name resolution: cannot start a task");
    }
    std::unique_lock lock(slot->mu);
    if (!slot->done.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) {
      slot->gaveUp = true;
      ++*abandoned;
      return Error("name resolution timed out");
    }
    return std::move(*slot->answer);
  };
}

Result<std::vector<IPAddr>> systemResolve(const std::string& host) {
  static const Resolver bounded = boundedResolver(queryResolver, kResolveLimit);
  return bounded(host);
}

}  // namespace orlinq
