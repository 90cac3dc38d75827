// Network namespaces for the Linux adapter's tests: a "host" namespace whose
// physical interface is one end of a veth pair, with the "gateway" at the
// other end in a second namespace. Names carry the process id; both
// namespaces go away when the fixture is dropped, also after a failure.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orlinq::net::testutil {

struct Output {
  int status;
  std::string text;
};

// Runs a shell command; standard error is folded into the text.
inline Output sh(const std::string& cmd) {
  Output o{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Moves the calling thread into a network namespace and back when dropped.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~EnterNamespace() {
    if (ok_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Namespace "onet<pid>h" with veth "on<pid>a" (192.168.77.2/24, fd77::2/64)
// and default routes via 192.168.77.1 and fd77::1, which live on "on<pid>b"
// in namespace "onet<pid>g".
class HostNamespace {
 public:
  HostNamespace() : id_(std::to_string(::getpid())) {
    cleanup();
    const std::string h = ns(), g = "onet" + id_ + "g";
    ok_ = sh("ip netns add " + h).status == 0 && sh("ip netns add " + g).status == 0 &&
          sh("ip link add " + veth() + " netns " + h + " type veth peer name on" + id_ + "b netns " + g).status == 0 &&
          sh("ip -n " + h + " link set lo up && ip -n " + g + " link set lo up").status == 0 &&
          sh("ip -n " + h + " addr add 192.168.77.2/24 dev " + veth()).status == 0 &&
          sh("ip -n " + h + " addr add fd77::2/64 dev " + veth() + " nodad").status == 0 &&
          sh("ip -n " + g + " addr add 192.168.77.1/24 dev on" + id_ + "b").status == 0 &&
          sh("ip -n " + g + " addr add fd77::1/64 dev on" + id_ + "b nodad").status == 0 &&
          sh("ip -n " + h + " link set " + veth() + " up && ip -n " + g + " link set on" + id_ + "b up").status == 0 &&
          sh("ip -n " + h + " route add default via 192.168.77.1").status == 0 &&
          sh("ip -n " + h + " -6 route add default via fd77::1").status == 0;
  }
  ~HostNamespace() { cleanup(); }
  HostNamespace(const HostNamespace&) = delete;
  HostNamespace& operator=(const HostNamespace&) = delete;

  bool ok() const { return ok_; }
  std::string ns() const { return "onet" + id_ + "h"; }
  std::string gatewayNs() const { return "onet" + id_ + "g"; }
  std::string veth() const { return "on" + id_ + "a"; }
  std::string tunnel() const { return "ot" + id_; }
  // "ip -n <host namespace> " and the rest.
  Output ip(const std::string& args) const { return sh("ip -n " + ns() + " " + args); }
  // Creates the tunnel interface: a TUN device, up.
  bool addTunnel() const {
    return ip("tuntap add dev " + tunnel() + " mode tun").status == 0 &&
           ip("link set " + tunnel() + " up").status == 0;
  }
  bool removeTunnel() const { return ip("link del " + tunnel()).status == 0; }
  // Every route of every table, both families, as JSON text.
  std::string routes() const {
    return ip("-j -4 route show table all").text + ip("-j -6 route show table all").text;
  }

 private:
  void cleanup() {
    sh("ip netns del onet" + id_ + "h");
    sh("ip netns del onet" + id_ + "g");
  }
  std::string id_;
  bool ok_ = false;
};

}  // namespace orlinq::net::testutil
