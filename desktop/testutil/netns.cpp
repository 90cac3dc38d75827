#include "testutil/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace orlinq::testutil {

std::string uniqueTag(const std::string& prefix) { return prefix + std::to_string(::getpid()); }

Namespace::Namespace(std::string name) : name_(std::move(name)) {
  sh("ip netns del " + name_);
  steps({"ip netns add " + name_, "ip -n " + name_ + " link set lo up"});
}

Namespace::~Namespace() { sh("ip netns del " + name_); }

bool Namespace::steps(const std::vector<std::string>& commands) {
  if (!ok()) return false;
  for (const auto& step : commands) {
    const Output r = sh(step);
    if (r.status != 0) {
      error_ = step + ": " + r.text;
      return false;
    }
  }
  return true;
}

bool addVeth(const VethEnd& a, const VethEnd& b) {
  if (!b.ns.ok()) return false;
  std::vector<std::string> commands{"ip link add " + a.name + " netns " + a.ns.name() + " type veth peer name " +
                                    b.name + " netns " + b.ns.name()};
  for (const VethEnd* end : {&a, &b}) {
    for (const auto& address : end->addresses)
      commands.push_back("ip -n " + end->ns.name() + " addr add " + address + " dev " + end->name);
    commands.push_back("ip -n " + end->ns.name() + " link set " + end->name + " up");
  }
  return a.ns.steps(commands);
}

EnterNamespace::EnterNamespace(const std::string& name) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnterNamespace::~EnterNamespace() {
  if (ok_) (void)::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace orlinq::testutil
