#include "proxy/instance.h"

#include "proxy/outbound_interface.h"
#include "proxy/tun_inbound.h"

namespace orlinq::proxy {

Instance::Instance(const Plan& plan, std::shared_ptr<Host> host) : host_(std::move(host)) {
  if (!plan.tun) return;
  OutboundInterface* outbound = nullptr;
  if (plan.tun->autoOutboundsInterface) {
    auto o = std::make_unique<OutboundInterface>(plan.tun->name, *host_);
    outbound = o.get();
    components_.push_back(std::move(o));
  }
  components_.push_back(std::make_unique<TunInbound>(plan, *host_, outbound));
}

Instance::~Instance() {
  (void)close();
  // Newest first: the TUN inbound refers to the outbound interface.
  while (!components_.empty()) components_.pop_back();
}

Status Instance::start() {
  if (state_ != State::Created) return Error("the instance was started before");
  state_ = State::Started;
  for (auto& c : components_) {
    ++reached_;
    if (auto st = c->start(); !st) return st.error().wrap(c->name());
  }
  return {};
}

Status Instance::close() {
  if (state_ == State::Closed) return {};
  state_ = State::Closed;
  Status first;
  while (reached_ > 0) {
    Component& c = *components_[--reached_];
    if (auto st = c.close(); !st && first) first = st.error().wrap(c.name());
  }
  return first;
}

Result<std::unique_ptr<Instance>> create(const Plan& plan, std::shared_ptr<Host> host) {
  if (!host) return Error("no host network");
  return std::unique_ptr<Instance>(new Instance(plan, std::move(host)));
}

}  // namespace orlinq::proxy
