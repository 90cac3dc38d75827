// The server and local routes following the physical default route on the
// host in memory: a change of network, no network for a while, routes the
// system took away, and the undo of whatever is then in place.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/route_follow.h"
#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

const IPPrefix kLocal[] = {pfx("10.0.0.0/8"), pfx("172.16.0.0/12")};

struct Placed {
  std::uint64_t luid;
  std::string destination, nextHop;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> placedOf(const RouteFollower& f) {
  std::vector<Placed> out;
  for (const Route& r : f.routes()) out.push_back({r.luid.value, r.destination.str(), r.nextHop.str()});
  return out;
}

bool hasRoute(const FakeState& s, std::uint64_t luid, std::string_view dest, std::string_view hop) {
  return std::any_of(s.routes.begin(), s.routes.end(), [&](const FakeRoute& r) {
    return r.luid == Luid{luid} && r.destination == pfx(dest) && r.nextHop == ip(hop);
  });
}

void dropRoutes(FakeHost& host, std::uint64_t luid, std::string_view dest) {
  std::erase_if(host.state.routes, [&](const FakeRoute& r) { return r.luid == Luid{luid} && r.destination == pfx(dest); });
}

struct FollowFixture : HostFixture {
  FakeState before;
  std::unique_ptr<RouteFollower> follower;

  explicit FollowFixture(std::string_view server = "203.0.113.9") {
    before = host.state;
    auto undo = routeAll(host, &tunnel, pfx("10.8.0.2/24"), ip(server), kLocal);
    EXPECT_TRUE(undo) << undo.error().text();
    if (undo) follower = std::make_unique<RouteFollower>(host, Luid{kTun}, std::vector<IPPrefix>(std::begin(kLocal), std::end(kLocal)), std::move(*undo));
  }
  // Undoes; the host is then as before routeAll, apart from the tunnel adapter.
  void expectUndone() {
    follower->undo();
    EXPECT_EQ(host.state.without(Luid{kTun}), before.without(Luid{kTun}));
  }
};

TEST(RouteFollowTest, UnchangedDefaultRouteKeepsTheRoutesWithoutWriting) {
  FollowFixture f;
  ASSERT_TRUE(f.follower);
  const auto state = f.host.state;
  f.host.calls.clear();
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::kept);
  for (const Call& c : f.host.calls)
    EXPECT_TRUE(c.op == Op::RouteTable || c.op == Op::InterfaceRow || c.op == Op::IpInterface || c.op == Op::FetchRoute);
  EXPECT_EQ(f.host.state, state);
  f.expectUndone();
}

TEST(RouteFollowTest, ANewNetworkTakesTheServerAndLocalRoutes) {
  FollowFixture f;
  ASSERT_TRUE(f.follower);
  // Wi-Fi to Ethernet the other way round: the wired link goes down and
  // takes its routes with it; the wireless default route is the best now.
  f.host.state.find(Luid{kEth})->operStatus = 2;
  std::erase_if(f.host.state.routes, [](const FakeRoute& r) { return r.luid == Luid{kEth}; });
  f.before.find(Luid{kEth})->operStatus = 2;
  std::erase_if(f.before.routes, [](const FakeRoute& r) { return r.luid == Luid{kEth}; });

  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::moved);
  const std::vector<Placed> onWifi{{kWifi, "203.0.113.9/32", "10.0.0.1"},
                                   {kWifi, "10.0.0.0/8", "10.0.0.1"},
                                   {kWifi, "172.16.0.0/12", "10.0.0.1"}};
  EXPECT_EQ(placedOf(*f.follower), onWifi);
  for (const Placed& p : onWifi) EXPECT_TRUE(hasRoute(f.host.state, p.luid, p.destination, p.nextHop)) << p.destination;
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::kept);
  f.expectUndone();
}

TEST(RouteFollowTest, WithoutADefaultRouteItWaitsAndPlacesTheRoutesWhenOneReturns) {
  FollowFixture f;
  ASSERT_TRUE(f.follower);
  const FakeState full = f.host.state;
  for (auto luid : {kEth, kWifi}) dropRoutes(f.host, luid, "0.0.0.0/0");
  dropRoutes(f.host, kEth, "203.0.113.9/32");  // the system flushed it with the link
  const FakeState bare = f.host.state;
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::waiting);
  EXPECT_EQ(f.host.state, bare);

  f.host.addRouteRow(kEth, "0.0.0.0/0", "192.168.1.1", 0);
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::moved);
  EXPECT_TRUE(hasRoute(f.host.state, kEth, "203.0.113.9/32", "192.168.1.1"));
  EXPECT_EQ(f.follower->routes().size(), 3u);
  f.follower->undo();
  EXPECT_FALSE(hasRoute(f.host.state, kEth, "203.0.113.9/32", "192.168.1.1"));
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::kept);  // after undo: nothing
  EXPECT_FALSE(hasRoute(f.host.state, kEth, "203.0.113.9/32", "192.168.1.1"));
}

TEST(RouteFollowTest, AServerRouteThatCannotBeAddedIsTriedAgain) {
  FollowFixture f;
  ASSERT_TRUE(f.follower);
  dropRoutes(f.host, kEth, "0.0.0.0/0");
  f.host.fail(Op::AddRoute, "Access is denied.", "203.0.113.9/32");
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::waiting);
  EXPECT_TRUE(f.follower->routes().empty());
  f.host.before = nullptr;
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::moved);
  EXPECT_TRUE(hasRoute(f.host.state, kWifi, "203.0.113.9/32", "10.0.0.1"));
  f.follower->undo();
  EXPECT_FALSE(hasRoute(f.host.state, kWifi, "203.0.113.9/32", "10.0.0.1"));
}

TEST(RouteFollowTest, AnIPv6ServerFollowsTheIPv6DefaultRoute) {
  FollowFixture f("2001:db8::9");
  ASSERT_TRUE(f.follower);
  dropRoutes(f.host, kEth, "::/0");
  f.host.addRouteRow(kWifi, "::/0", "fe80::2", 0);
  EXPECT_EQ(f.follower->follow(), RouteFollower::Step::moved);
  EXPECT_EQ(placedOf(*f.follower).front(), (Placed{kWifi, "2001:db8::9/128", "fe80::2"}));
  EXPECT_EQ(f.follower->routes().size(), 3u);  // the local ranges stay on the IPv4 side
  EXPECT_TRUE(hasRoute(f.host.state, kEth, "10.0.0.0/8", "192.168.1.1"));
}

}  // namespace
}  // namespace orlinq::net::testutil
