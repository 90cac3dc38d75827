#include "proxy/instance.h"

#include "proxy/outbound_interface.h"
#include "proxy/tun_inbound.h"

namespace orlinq::proxy {
namespace {

// Chooses the outbound of each connection by the rules. Connections do not
// reach it yet: until the data path comes, the adapter's packets are
// dropped.
class Router : public Component {
 public:
  explicit Router(const Plan& plan) : outbounds_(plan.outbounds), rules_(plan.rules) {}
  const char* name() const override { return "router"; }
  Status start() override { return {}; }
  Status close() override { return {}; }

 private:
  std::vector<OutboundPlan> outbounds_;
  std::vector<RulePlan> rules_;
};

}  // namespace

Instance::Instance(const Plan& plan, std::shared_ptr<Host> host) : host_(std::move(host)) {
  components_.push_back(std::make_unique<Router>(plan));
  if (plan.tun && plan.tun->autoOutboundsInterface)
    components_.push_back(std::make_unique<OutboundInterface>(plan.tun->name, *host_));
  if (plan.tun) components_.push_back(std::make_unique<TunInbound>(*plan.tun, *host_));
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
