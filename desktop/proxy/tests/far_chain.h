// The namespaces of the proxy engine's wire tests, in a chain: "c" (the
// engine, 10.77.1.1) reaches the far network 10.77.2.0/24 through "s"
// (10.77.1.2, the VLESS servers, forwarding as a router), where "f" holds
// the far addresses and answers direct traffic back through "s".
#pragma once

#include <string>
#include <vector>

#include "testutil/netns.h"

namespace orlinq::proxy::testutil {

// Joins the three with veth pairs named after `tag`; `sFar` are the
// addresses of "s" on the far side, `far` those of "f".
inline bool joinFarChain(::orlinq::testutil::Namespace& c, ::orlinq::testutil::Namespace& s,
                         ::orlinq::testutil::Namespace& f, const std::string& tag,
                         const std::vector<std::string>& sFar, const std::vector<std::string>& far) {
  using ::orlinq::testutil::addVeth;
  return c.ok() && s.ok() && f.ok() &&
         addVeth({c, tag + "c0", {"10.77.1.1/24"}}, {s, tag + "s0", {"10.77.1.2/24"}}) &&
         addVeth({s, tag + "s1", sFar}, {f, tag + "f0", far}) &&
         s.steps({s.exec() + "sysctl -qw net.ipv4.ip_forward=1"}) &&
         c.steps({"ip -n " + c.name() + " route add default via 10.77.1.2"}) &&
         f.steps({"ip -n " + f.name() + " route add default via 10.77.2.1"});
}

}  // namespace orlinq::proxy::testutil
