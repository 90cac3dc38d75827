#include <functional>

#include <gtest/gtest.h>

#include "net/route_plan.h"
#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

const IPPrefix kLocal[] = {pfx("10.0.0.0/8"), pfx("172.16.0.0/12")};

std::vector<FakeRoute> routesOn(const FakeState& s, std::uint64_t luid) {
  std::vector<FakeRoute> out;
  for (const auto& r : s.routes)
    if (r.luid.value == luid) out.push_back(r);
  return out;
}

FakeRoute fr(std::uint64_t luid, std::string_view dest, std::string_view hop, std::uint32_t metric = 0) {
  return {Luid{luid}, pfx(dest), ip(hop), metric};
}

TEST(RouteAllTest, InstallsThePlanAndUndoRestoresThePhysicalSide) {
  HostFixture f;
  const FakeState before = f.host.state;
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();

  const FakeState& s = f.host.state;
  EXPECT_EQ(routesOn(s, kTun), (std::vector<FakeRoute>{fr(kTun, "0.0.0.0/1", "0.0.0.0"),
                                                        fr(kTun, "128.0.0.0/1", "0.0.0.0"),
                                                        fr(kTun, "::/1", "::"), fr(kTun, "8000::/1", "::")}));
  auto eth = routesOn(s, kEth);
  EXPECT_EQ(std::vector<FakeRoute>(eth.end() - 3, eth.end()),
            (std::vector<FakeRoute>{fr(kEth, "203.0.113.9/32", "192.168.1.1"),
                                    fr(kEth, "10.0.0.0/8", "192.168.1.1"),
                                    fr(kEth, "172.16.0.0/12", "192.168.1.1")}));
  EXPECT_EQ(s.addresses.back(), (FakeAddress{Luid{kTun}, pfx("10.8.0.2/24")}));
  EXPECT_EQ(s.addresses.size(), 2u);  // the tunnel's earlier address is gone
  const IpInterfaceRow& tunRow = f.host.state.find(Luid{kTun})->ip.at(Family::v4);
  EXPECT_EQ(tunRow.metric, 0u);
  EXPECT_FALSE(tunRow.useAutomaticMetric);

  ASSERT_EQ(undo->routes().size(), 3u);
  undo->run();
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
  EXPECT_EQ(routesOn(f.host.state, kTun).size(), 4u);  // the tunnel's go with the adapter
  undo->run();  // a second run changes nothing
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
}

TEST(RouteAllTest, DroppingTheUndoRunsIt) {
  HostFixture f;
  const FakeState before = f.host.state;
  {
    auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), {});
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->routes().size(), 1u);
  }
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
}

TEST(RouteAllTest, AnExistingServerRouteIsReplacedAndRemovedByUndo) {
  HostFixture f;
  f.host.addRouteRow(kEth, "203.0.113.9/32", "192.168.1.1", 7);
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), {});
  ASSERT_TRUE(undo);
  auto eth = routesOn(f.host.state, kEth);
  EXPECT_EQ(std::count(eth.begin(), eth.end(), fr(kEth, "203.0.113.9/32", "192.168.1.1", 0)), 1);
  EXPECT_EQ(std::count(eth.begin(), eth.end(), fr(kEth, "203.0.113.9/32", "192.168.1.1", 7)), 0);
  undo->run();
  for (const auto& r : f.host.state.routes) EXPECT_NE(r.destination, pfx("203.0.113.9/32"));
}

TEST(RouteAllTest, ALocalRouteThatFailsIsNotRemembered) {
  HostFixture f;
  f.host.addRouteRow(kEth, "10.0.0.0/8", "192.168.1.1", 3);  // already there: the add fails
  const FakeState before = f.host.state;
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo);
  ASSERT_EQ(undo->routes().size(), 2u);
  EXPECT_EQ(undo->routes()[1].destination, pfx("172.16.0.0/12"));
  undo->run();
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
}

TEST(RouteAllTest, FailingIPv6HalfRoutesDoNotFail) {
  HostFixture f;
  f.host.fail(Op::AddRoute, "The request is not supported.", "::/1");
  f.host.fail(Op::AddRoute, "The request is not supported.", "8000::/1");
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();
  EXPECT_EQ(routesOn(f.host.state, kTun).size(), 2u);
}

TEST(RouteAllTest, ATunnelWithoutIPv6GetsOnlyTheIPv4Halves) {
  HostFixture f;
  f.host.state.find(Luid{kTun})->ip.erase(Family::v6);
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_TRUE(undo) << undo.error().text();
  EXPECT_EQ(routesOn(f.host.state, kTun),
            (std::vector<FakeRoute>{fr(kTun, "0.0.0.0/1", "0.0.0.0"), fr(kTun, "128.0.0.0/1", "0.0.0.0")}));
  for (const Call& c : f.host.calls) EXPECT_FALSE(c.op == Op::AddRoute && c.family == Family::v6);
  EXPECT_FALSE(carriesIPv6(f.host, Luid{kTun}));
  EXPECT_TRUE(carriesIPv6(f.host, Luid{kEth}));
}

TEST(RouteAllTest, AnIPv6TunnelAddressLeavesTheTunnelWithoutIPv4Address) {
  HostFixture f;
  auto undo = routeAll(f.host, &f.tunnel, pfx("fd00:8::2/64"), ip("203.0.113.9"), {});
  ASSERT_TRUE(undo) << undo.error().text();
  for (const auto& a : f.host.state.addresses) EXPECT_NE(a.luid, Luid{kTun});
  EXPECT_EQ(routesOn(f.host.state, kTun).size(), 4u);
}

TEST(RouteAllTest, TunnelMetricFailuresAreIgnored) {
  for (Op op : {Op::IpInterface, Op::SetIpInterface}) {
    HostFixture f;
    f.host.before = [op](const Call& c) -> std::optional<Error> {
      if (c.op == op && c.luid == Luid{kTun}) return Error("Access is denied.");
      return std::nullopt;
    };
    auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), {});
    ASSERT_TRUE(undo);
    EXPECT_TRUE(f.host.state.find(Luid{kTun})->ip.at(Family::v4).useAutomaticMetric);
  }
}

struct ServerCase {
  const char* server;
  std::uint64_t luid;
  const char* route;
  const char* gateway;
};

TEST(RouteAllTest, TheServerRouteFollowsTheServersFamily) {
  for (const ServerCase& c : {ServerCase{"2001:db8::7", kEth, "2001:db8::7/128", "fe80::1"},
                              ServerCase{"fe80::9%5", kEth, "fe80::9/128", "fe80::1"},
                              ServerCase{"::ffff:203.0.113.9", kEth, "203.0.113.9/32", "192.168.1.1"}}) {
    SCOPED_TRACE(c.server);
    HostFixture f;
    const FakeState before = f.host.state;
    auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), *parseIP(c.server, Zone::Allowed), kLocal);
    ASSERT_TRUE(undo) << undo.error().text();
    ASSERT_EQ(undo->routes().size(), 3u);
    EXPECT_EQ(undo->routes()[0].luid.value, c.luid);
    EXPECT_EQ(undo->routes()[0].destination.str(), c.route);
    EXPECT_EQ(undo->routes()[0].nextHop.str(), c.gateway);
    EXPECT_EQ(undo->routes()[1].nextHop.str(), "192.168.1.1");
    undo->run();
    EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
  }
}

// Every failing step: its error text, and nothing changed on the host but
// the tunnel adapter, whose changes end with it.
struct FaultCase {
  const char* name;
  std::function<void(HostFixture&)> setup;
  const char* error;
  const char* server = "203.0.113.9";
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RouteAllFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RouteAllFaultTest, FailsWithTheStepsTextAndLeavesTheHostAsItWas) {
  const FaultCase& c = GetParam();
  HostFixture f;
  f.host.addRouteRow(kEth, "203.0.113.9/32", "192.168.1.1", 7);  // replaced, then put back
  c.setup(f);
  const FakeState before = f.host.state;
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip(c.server), kLocal);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().text(), c.error);
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kTun}));
}

const char* kDenied = "Access is denied.";

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteAllFaultTest,
    ::testing::Values(
        FaultCase{"TableUnreadable", [](HostFixture& f) { f.host.fail(Op::RouteTable, kDenied); }, kDenied},
        FaultCase{"NoDefaultRoute", [](HostFixture& f) { f.host.state.find(Luid{kEth})->operStatus = 2;
                                                         f.host.state.find(Luid{kWifi})->operStatus = 2; },
                  "no default route"},
        FaultCase{"NoIPv6DefaultRoute", [](HostFixture& f) { f.host.state.routes.erase(f.host.state.routes.begin() + 3); },
                  "no IPv6 default route", "2001:db8::7"},
        FaultCase{"AddressTableUnreadable", [](HostFixture& f) { f.host.fail(Op::UnicastAddresses, kDenied); },
                  "tunnel address: Access is denied."},
        FaultCase{"AddressNotAdded", [](HostFixture& f) { f.host.fail(Op::AddUnicastAddress, kDenied); },
                  "tunnel address: Access is denied."},
        FaultCase{"ServerRouteNotAdded",
                  [](HostFixture& f) {
                    f.host.before = [n = 0](const Call& c) mutable -> std::optional<Error> {
                      // the replacement fails; putting the old route back works
                      if (c.op == Op::AddRoute && n++ == 0) return Error(kDenied);
                      return std::nullopt;
                    };
                  },
                  "server route: Access is denied."},
        FaultCase{"FirstHalfRouteNotAdded", [](HostFixture& f) { f.host.fail(Op::AddRoute, kDenied, "0.0.0.0/1"); },
                  "tunnel route: Access is denied."},
        FaultCase{"SecondHalfRouteNotAdded",
                  [](HostFixture& f) { f.host.fail(Op::AddRoute, "The object already exists.", "128.0.0.0/1"); },
                  "tunnel route: The object already exists."},
        FaultCase{"TunnelGoneBeforeItsRoutes",
                  [](HostFixture& f) {
                    f.host.before = [&f](const Call& c) -> std::optional<Error> {
                      if (c.op == Op::SetIpInterface) f.host.state = f.host.state.without(Luid{kTun});
                      return std::nullopt;
                    };
                  },
                  "tunnel route: Element not found."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteAllTest, NotATunnelChangesNothing) {
  HostFixture f;
  const FakeState before = f.host.state;
  auto undo = routeAll(f.host, nullptr, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  EXPECT_EQ(undo.error().text(), "not a Windows tunnel");
  EXPECT_EQ(f.host.state, before);
  EXPECT_TRUE(f.host.calls.empty());
}

TEST(RouteAllTest, AFailedHalfRouteLeavesTheFirstOnTheTunnel) {
  HostFixture f;
  f.host.fail(Op::AddRoute, kDenied, "128.0.0.0/1");
  ASSERT_FALSE(routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal));
  EXPECT_EQ(routesOn(f.host.state, kTun), (std::vector<FakeRoute>{fr(kTun, "0.0.0.0/1", "0.0.0.0")}));
}

TEST(RouteAllTest, ThePhysicalInterfaceVanishingFailsCleanly) {
  HostFixture f;
  const FakeState before = f.host.state;
  f.host.before = [&f](const Call& c) -> std::optional<Error> {
    if (c.op == Op::FetchRoute) f.host.state = f.host.state.without(Luid{kEth});
    return std::nullopt;
  };
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().text(), "server route: Element not found.");
  EXPECT_EQ(f.host.state.without(Luid{kTun}), before.without(Luid{kEth}).without(Luid{kTun}));
}

}  // namespace
}  // namespace orlinq::net::testutil
