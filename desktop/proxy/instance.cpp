#include "proxy/instance.h"

#include "proxy/outbound_interface.h"
#include "proxy/tun_inbound.h"

namespace orlinq::proxy {

Instance::Instance(const Plan& plan, std::shared_ptr<Host> host) : host_(std::move(host)) {
  if (!plan.tun) return;
  SocketBinder bind;
  if (plan.tun->autoOutboundsInterface) {
    auto outbound = std::make_unique<OutboundInterface>(plan.tun->name, *host_);
    bind = [o = outbound.get()](NativeSocket s, const IPAddr& to) { return o->bind(s, to); };
    components_.push_back(std::move(outbound));
  }
  components_.push_back(std::make_unique<TunInbound>(plan, *host_, std::move(bind)));
}

Instance::~Instance() { (void)close(); }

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
