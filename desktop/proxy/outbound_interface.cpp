#include "proxy/outbound_interface.h"

#include <algorithm>
#include <cstdio>

namespace orlinq::proxy {
namespace {

bool isLoopback(const IPAddr& a) {
  IPAddr u = a.unmap();
  if (u.is4()) return u.bytes()[0] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(kOne, kOne + 16, u.bytes());
}

}  // namespace

Status OutboundInterface::start() {
  // Watch first, so that no change between the first choice and the watch
  // is missed.
  auto watch = host_.watchRoutes([this] { follow(); });
  if (!watch) return watch.error().wrap("watch routes");
  watch_ = std::move(*watch);
  return choose();
}

Status OutboundInterface::choose() {
  // One query at a time, so an older answer never overwrites a newer one.
  std::lock_guard order(chooseMu_);
  auto best = host_.bestDefaultInterface(adapter_);
  if (!best) return best.error().wrap("find the default interface");
  const std::optional<PhysicalInterface> before = current();
  if (before != *best) {
    strongSend_.reset();
    if (*best) {
      auto hold = host_.strongHostSend(**best);
      if (!hold) {
        std::lock_guard lock(mu_);
        current_ = *best;  // binding to it still keeps connections off the adapter
        return hold.error().wrap("weak-host sending off on " + (*best)->name);
      }
      strongSend_ = std::move(*hold);
    }
  }
  std::lock_guard lock(mu_);
  current_ = *best;
  return {};
}

void OutboundInterface::follow() {
  auto st = choose();
  if (!st) {
    // Keep the last choice: a failed query says nothing about the routes.
    std::fprintf(stdout, "proxy: %s\n", st.error().text().c_str());
    std::fflush(stdout);
  }
}

Status OutboundInterface::close() {
  watch_.reset();  // waits for a choice in progress
  {
    std::lock_guard order(chooseMu_);
    strongSend_.reset();
  }
  std::lock_guard lock(mu_);
  current_.reset();
  return {};
}

std::optional<PhysicalInterface> OutboundInterface::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status OutboundInterface::bind(NativeSocket socket, const IPAddr& destination) {
  if (isLoopback(destination)) return {};
  auto iface = current();
  if (!iface) return Error("no physical interface with a default route");
  return host_.bindToInterface(socket, *iface, destination.unmap().is6());
}

}  // namespace orlinq::proxy
