// Network namespaces for tests on the wire: a namespace of its own that is
// deleted again when dropped (also when the test fails), veth pairs between
// namespaces, and commands run inside. Names carry the process id, so tests
// running at once never meet. Needs root.
#pragma once

#include <string>
#include <vector>

#include "testutil/process.h"

namespace orlinq::testutil {

// `prefix` followed by this process's id: a name no other test process uses.
std::string uniqueTag(const std::string& prefix);

class Namespace {
 public:
  // Creates namespace `name` (removing one of that name a crashed run left
  // behind) with its loopback up; ok() tells whether that worked.
  explicit Namespace(std::string name);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool ok() const { return error_.empty(); }
  // The step that failed and its output.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // "ip netns exec <name> ", to put in front of a command.
  std::string exec() const { return "ip netns exec " + name_ + " "; }
  // A shell command inside the namespace.
  Output run(const std::string& cmd) const { return sh(exec() + cmd); }
  // "ip -n <name> <args>".
  Output ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }
  // Runs each step in turn until one fails; the failed step and its output
  // end up in error(). True when all passed.
  bool steps(const std::vector<std::string>& commands);

 private:
  std::string name_, error_;
};

// One end of a veth pair: its namespace, interface name and addresses as
// `ip addr add` takes them ("10.0.0.1/24", "fd00::1/64 nodad").
struct VethEnd {
  Namespace& ns;
  std::string name;
  std::vector<std::string> addresses;
};

// Joins two namespaces by a veth pair with the addresses given, both ends up.
// A failure is recorded in the error() of `a`'s namespace; returns success.
// The pair goes away with its namespaces.
bool addVeth(const VethEnd& a, const VethEnd& b);

// Moves the calling thread into a network namespace and back when dropped.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name);
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace orlinq::testutil
