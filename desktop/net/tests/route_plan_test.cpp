#include "net/route_plan.h"

#include <functional>

#include <gtest/gtest.h>

#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

struct PhysicalCase {
  const char* name;
  std::function<void(FakeHost&)> setup;
  std::uint64_t luid;  // 0: the call fails with `error`
  const char* gateway;
  const char* error;
};

void PrintTo(const PhysicalCase& c, std::ostream* os) { *os << c.name; }

class PhysicalRouteTest : public ::testing::TestWithParam<PhysicalCase> {};

TEST_P(PhysicalRouteTest, ChoosesTheSmallestSummedMetric) {
  const PhysicalCase& c = GetParam();
  HostFixture f;
  c.setup(f.host);
  auto r = physicalRoute(f.host, Luid{kTun});
  if (c.luid == 0) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  } else {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->luid.value, c.luid);
    EXPECT_EQ(r->gateway.str(), c.gateway);
  }
}

void setMetric(FakeHost& h, std::uint64_t luid, std::uint32_t m) { h.state.find(Luid{luid})->ip[Family::v4].metric = m; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PhysicalRouteTest,
    ::testing::Values(
        PhysicalCase{"SmallestSum", [](FakeHost&) {}, kEth, "192.168.1.1", ""},
        PhysicalCase{"EqualSumsFirstListedWins", [](FakeHost& h) { setMetric(h, kWifi, 25); }, kEth,
                     "192.168.1.1", ""},
        PhysicalCase{"EqualSumsFirstListedWinsOtherOrder",
                     [](FakeHost& h) {
                       setMetric(h, kWifi, 25);
                       std::swap(h.state.routes[0], h.state.routes[1]);
                     },
                     kWifi, "10.0.0.1", ""},
        PhysicalCase{"TunnelNeverChosen", [](FakeHost& h) { h.addRouteRow(kTun, "0.0.0.0/0", "0.0.0.0", 0); },
                     kEth, "192.168.1.1", ""},
        PhysicalCase{"DownInterfaceSkipped", [](FakeHost& h) { h.state.find(Luid{kEth})->operStatus = 2; },
                     kWifi, "10.0.0.1", ""},
        PhysicalCase{"UnreadableIpInterfaceSkipped",
                     [](FakeHost& h) { h.state.find(Luid{kEth})->ip.erase(Family::v4); }, kWifi, "10.0.0.1", ""},
        PhysicalCase{"FailingIpInterfaceReadSkipped",
                     [](FakeHost& h) {
                       h.before = [](const Call& c) -> std::optional<Error> {
                         if (c.op == Op::IpInterface && c.luid == Luid{kEth}) return Error("Access is denied.");
                         return std::nullopt;
                       };
                     },
                     kWifi, "10.0.0.1", ""},
        PhysicalCase{"OnLinkDefaultRoute",
                     [](FakeHost& h) {
                       h.state.routes.erase(h.state.routes.begin(), h.state.routes.begin() + 2);
                       h.addRouteRow(kWifi, "0.0.0.0/0", "0.0.0.0", 0);
                     },
                     kWifi, "0.0.0.0", ""},
        PhysicalCase{"WrappedSumWins",
                     [](FakeHost& h) {
                       h.state.routes[1].metric = 0xFFFFFFF0u;  // + 0x20 wraps to 0x10 < 25
                       setMetric(h, kWifi, 0x20);
                     },
                     kWifi, "10.0.0.1", ""},
        PhysicalCase{"SumOfAllOnesNeverChosen",
                     [](FakeHost& h) {
                       h.state.routes.erase(h.state.routes.begin(), h.state.routes.begin() + 2);
                       h.addRouteRow(kWifi, "0.0.0.0/0", "10.0.0.1", 0xFFFFFFFFu - 50);
                     },
                     0, "", "no default route"},
        PhysicalCase{"OnlyTheTunnel",
                     [](FakeHost& h) {
                       h.state.routes.clear();
                       h.addRouteRow(kTun, "0.0.0.0/0", "0.0.0.0", 0);
                     },
                     0, "", "no default route"},
        PhysicalCase{"TableUnreadable", [](FakeHost& h) { h.fail(Op::RouteTable, "Access is denied."); }, 0, "",
                     "Access is denied."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicalRouteTest, IPv6UsesTheIPv6Table) {
  HostFixture f;
  auto r = physicalRoute(f.host, Luid{kTun}, Family::v6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->luid.value, kEth);
  EXPECT_EQ(r->gateway.str(), "fe80::1");
  f.host.state.routes.pop_back();
  EXPECT_EQ(physicalRoute(f.host, Luid{kTun}, Family::v6).error().text(), "no IPv6 default route");
}

}  // namespace
}  // namespace orlinq::net::testutil
