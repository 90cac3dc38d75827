// The route plan, DNS and counters through the rtnetlink adapter, for real,
// inside network namespaces made for each test.
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/dns.h"
#include "net/linux/host_linux.h"
#include "net/route_plan.h"
#include "net/tests/netns.h"

namespace orlinq::net::testutil {
namespace {

IPPrefix pfx(std::string_view s) { return *parsePrefix(s); }
IPAddr ip(std::string_view s) { return *parseIP(s); }

const IPPrefix kLocal[] = {pfx("198.51.100.0/24"), pfx("172.16.0.0/12")};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(ns_.ok()) << "namespace set-up failed";
    before_ = ns_.routes();
    ASSERT_TRUE(ns_.addTunnel());
    enter_.emplace(ns_.ns());
    ASSERT_TRUE(enter_->ok());
  }
  // Routes of the main table, one line each, as `ip route` prints them.
  std::string mainTable(const char* family) { return ns_.ip(std::string(family) + " route show table main").text; }

  HostNamespace ns_;
  std::string before_;  // every table before the tunnel existed
  std::optional<EnterNamespace> enter_;
  LinuxHost host_;
};

// IPv6 disabled on the tunnel: no IPv6 row, and routeAll places no IPv6
// halves; the veth beside it keeps its row.
TEST_F(NetnsTest, AnInterfaceWithIPv6DisabledHasNoIPv6Row) {
  NamedInterface tunnel(ns_.tunnel());
  ASSERT_EQ(sh("ip netns exec " + ns_.ns() + " sysctl -qw net.ipv6.conf." + ns_.tunnel() + ".disable_ipv6=1").status, 0);
  EXPECT_FALSE(carriesIPv6(host_, tunnel.luid()));
  EXPECT_TRUE(host_.ipInterface(tunnel.luid(), Family::v4));
  auto veth = host_.luidFromIndex(::if_nametoindex(ns_.veth().c_str()));
  ASSERT_TRUE(veth);
  EXPECT_TRUE(carriesIPv6(host_, *veth));
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();
  EXPECT_EQ(mainTable("-6").find(ns_.tunnel()), std::string::npos);
  undo->run();
}

// The host's change notice: called after a route change, not after the
// watch is gone.
TEST_F(NetnsTest, WatchChangesCallsBackAfterARouteChange) {
  std::atomic<int> calls{0};
  auto watch = host_.watchChanges([&] { ++calls; });
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_EQ(ns_.ip("route add 198.51.100.0/24 via 192.168.77.1").status, 0);
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(calls.load(), 0);
  watch->reset();
  const int seen = calls;
  ASSERT_EQ(ns_.ip("route del 198.51.100.0/24 via 192.168.77.1").status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), seen);
}

TEST_F(NetnsTest, RouteAllPlacesThePlanAndUndoRestoresTheTableExactly) {
  NamedInterface tunnel(ns_.tunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();

  const std::string t = ns_.tunnel(), v = ns_.veth();
  EXPECT_EQ(mainTable("-4"),
            "0.0.0.0/1 dev " + t + " proto static scope link linkdown \n"
            "default via 192.168.77.1 dev " + v + " \n"
            "10.8.0.0/24 dev " + t + " proto kernel scope link src 10.8.0.2 linkdown \n"
            "128.0.0.0/1 dev " + t + " proto static scope link linkdown \n"
            "172.16.0.0/12 via 192.168.77.1 dev " + v + " proto static \n"
            "192.168.77.0/24 dev " + v + " proto kernel scope link src 192.168.77.2 \n"
            "198.51.100.0/24 via 192.168.77.1 dev " + v + " proto static \n"
            "203.0.113.9 via 192.168.77.1 dev " + v + " proto static \n");
  const std::string v6 = mainTable("-6");
  EXPECT_NE(v6.find("::/1 dev " + t + " proto static metric 1024"), std::string::npos) << v6;
  EXPECT_NE(v6.find("8000::/1 dev " + t + " proto static metric 1024"), std::string::npos) << v6;

  undo->run();
  ASSERT_TRUE(ns_.removeTunnel());
  EXPECT_EQ(ns_.routes(), before_);
}

TEST_F(NetnsTest, AnIPv6ServerGetsAHostRouteViaTheIPv6Gateway) {
  NamedInterface tunnel(ns_.tunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("2001:db8::7"), {});
  ASSERT_TRUE(undo) << undo.error().text();
  const std::string v6 = mainTable("-6");
  EXPECT_NE(v6.find("2001:db8::7 via fd77::1 dev " + ns_.veth() + " proto static"), std::string::npos) << v6;
  undo->run();
  ASSERT_TRUE(ns_.removeTunnel());
  EXPECT_EQ(ns_.routes(), before_);
}

TEST_F(NetnsTest, WithoutAnIPv6DefaultRouteAnIPv6ServerFailsBeforeAnyChange) {
  ASSERT_EQ(ns_.ip("-6 route del default via fd77::1").status, 0);
  const std::string routes = ns_.routes();
  NamedInterface tunnel(ns_.tunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("2001:db8::7"), {});
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().text(), "no IPv6 default route");
  EXPECT_EQ(ns_.routes(), routes);
}

TEST_F(NetnsTest, KernelRefusalsLeaveThePhysicalSideAsItWas) {
  // 128.0.0.0/1 is already on the tunnel, so adding it fails with EEXIST
  // after the server and local routes were placed.
  ASSERT_EQ(ns_.ip("route add 128.0.0.0/1 dev " + ns_.tunnel() + " proto static metric 0").status, 0);
  NamedInterface tunnel(ns_.tunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().text(), "tunnel route: File exists");
  ASSERT_TRUE(ns_.removeTunnel());
  EXPECT_EQ(ns_.routes(), before_);
}

TEST_F(NetnsTest, AnExistingLocalRouteIsLeftAloneAndAnExistingServerRouteReplaced) {
  ASSERT_EQ(ns_.ip("route add 198.51.100.0/24 via 192.168.77.1 metric 0").status, 0);
  ASSERT_EQ(ns_.ip("route add 203.0.113.9 via 192.168.77.1 proto boot metric 0").status, 0);
  const std::string withOwn = ns_.ip("-4 route show table main").text;
  NamedInterface tunnel(ns_.tunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();
  ASSERT_EQ(undo->routes().size(), 2u);  // the server and 172.16.0.0/12
  EXPECT_NE(mainTable("-4").find("203.0.113.9 via 192.168.77.1 dev " + ns_.veth() + " proto static"),
            std::string::npos);
  undo->run();
  const std::string after = mainTable("-4");
  EXPECT_NE(after.find("198.51.100.0/24 via 192.168.77.1"), std::string::npos) << after;
  EXPECT_EQ(after.find("203.0.113.9"), std::string::npos) << after;
  EXPECT_EQ(after.find("172.16.0.0/12"), std::string::npos) << after;
}

TEST_F(NetnsTest, ATunnelThatDisappearedFailsWithTheKernelsError) {
  NamedInterface tunnel(ns_.tunnel());
  ASSERT_TRUE(ns_.removeTunnel());
  auto undo = routeAll(host_, &tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().text(), "tunnel address: No such device");
  EXPECT_EQ(ns_.routes(), before_);
}

TEST_F(NetnsTest, SetDnsChecksTheServerAndTheTunnel) {
  NamedInterface tunnel(ns_.tunnel());
  EXPECT_TRUE(setDNS(host_, &tunnel, "10.8.0.1"));
  EXPECT_EQ(setDNS(host_, &tunnel, "one.one").error().text(), "invalid IP address \"one.one\"");
  ASSERT_TRUE(ns_.removeTunnel());
  EXPECT_EQ(setDNS(host_, &tunnel, "10.8.0.1").error().text(), "No such device");
}

TEST_F(NetnsTest, IfaceBytesMoveWithTraffic) {
  const InterfaceBytes start = ifaceBytes(host_, ns_.veth());
  ASSERT_EQ(sh("ip netns exec " + ns_.ns() + " ping -c 3 -i 0.2 -W 2 192.168.77.1").status, 0);
  const InterfaceBytes end = ifaceBytes(host_, ns_.veth());
  EXPECT_GE(end.received, start.received + 3 * 84);
  EXPECT_GE(end.sent, start.sent + 3 * 84);
  EXPECT_EQ(ifaceBytes(host_, ns_.veth().substr(1)), InterfaceBytes{});
  EXPECT_EQ(ifaceBytes(host_, "no-such-if"), InterfaceBytes{});
}

TEST_F(NetnsTest, PhysicalRouteSkipsTheTunnelAndDownInterfaces) {
  ASSERT_EQ(ns_.ip("route del default via 192.168.77.1").status, 0);
  ASSERT_EQ(ns_.ip("route add default via 192.168.77.1 metric 10").status, 0);
  ASSERT_EQ(ns_.ip("route add default dev " + ns_.tunnel() + " metric 0").status, 0);
  NamedInterface tunnel(ns_.tunnel());
  auto r = physicalRoute(host_, tunnel.luid());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->gateway.str(), "192.168.77.1");
  EXPECT_EQ(r->luid.value, NamedInterface(ns_.veth()).luid().value);
  ASSERT_EQ(ns_.ip("link set " + ns_.veth() + " down").status, 0);
  EXPECT_EQ(physicalRoute(host_, tunnel.luid()).error().text(), "no default route");
}

}  // namespace
}  // namespace orlinq::net::testutil
