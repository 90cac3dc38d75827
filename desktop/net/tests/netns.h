// Network namespaces for the Linux adapter's tests: a "host" namespace whose
// physical interface is one end of a veth pair, with the "gateway" at the
// other end in a second namespace. Names carry the process id; both
// namespaces go away when the fixture is dropped, also after a failure.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testutil/netns.h"

namespace orlinq::net::testutil {

using ::orlinq::testutil::EnterNamespace;
using ::orlinq::testutil::Output;
using ::orlinq::testutil::sh;

// Namespace "onet<pid>h" with veth "on<pid>a" (192.168.77.2/24, fd77::2/64)
// and default routes via 192.168.77.1 and fd77::1, which live on "on<pid>b"
// in namespace "onet<pid>g".
class HostNamespace {
 public:
  HostNamespace() : id_(std::to_string(::getpid())), host_("onet" + id_ + "h"), gateway_("onet" + id_ + "g") {
    // No duplicate address detection on the veth's link-local address.
    if (host_.steps({"ip netns exec " + ns() + " sysctl -qw net.ipv6.conf.default.accept_dad=0"}) &&
        ::orlinq::testutil::addVeth({host_, veth(), {"192.168.77.2/24", "fd77::2/64 nodad"}},
                                {gateway_, "on" + id_ + "b", {"192.168.77.1/24", "fd77::1/64 nodad"}}))
      host_.steps({"ip -n " + ns() + " route add default via 192.168.77.1",
                   "ip -n " + ns() + " -6 route add default via fd77::1"});
    // The veth's link-local address, with its local route, still comes a
    // moment after the link is up; a test's first look at the tables waits
    // for it.
    for (int i = 0; i < 100 && ip("-6 route show table local dev " + veth()).text.find("fe80::") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  HostNamespace(const HostNamespace&) = delete;
  HostNamespace& operator=(const HostNamespace&) = delete;

  bool ok() const { return host_.ok() && gateway_.ok(); }
  std::string ns() const { return host_.name(); }
  std::string gatewayNs() const { return gateway_.name(); }
  std::string veth() const { return "on" + id_ + "a"; }
  std::string tunnel() const { return "ot" + id_; }
  // "ip -n <host namespace> " and the rest.
  Output ip(const std::string& args) const { return host_.ip(args); }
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
  std::string id_;
  ::orlinq::testutil::Namespace host_, gateway_;
};

}  // namespace orlinq::net::testutil
