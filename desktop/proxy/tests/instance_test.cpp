// The instance on a host in memory: what start gives the host, and that
// close leaves it exactly as before, after a full start and after a start
// that failed at any host call.
#include <gtest/gtest.h>

#include "proxy/instance.h"
#include "proxy/outbound_interface.h"
#include "proxy/testing/fake_host.h"
#include "proxy/tests/test_documents.h"

namespace orlinq::proxy {
namespace {

using testutil::FakeHost;

Plan planOf(const std::string& document) {
  auto config = readConfig(document);
  EXPECT_TRUE(config.ok());
  auto plan = build(*config);
  EXPECT_TRUE(plan.ok()) << plan.error().text();
  return plan.ok() ? *plan : Plan();
}

// What the data path carries: VLESS over plain TCP.
Plan fullPlan() { return planOf(testutil::plainDocument()); }

std::unique_ptr<Instance> makeInstance(const std::shared_ptr<FakeHost>& host) {
  auto inst = create(fullPlan(), host);
  EXPECT_TRUE(inst.ok());
  return inst.ok() ? std::move(*inst) : nullptr;
}

std::set<FakeHost::RouteRow> routesOf(const FakeHost& host, InterfaceId id) {
  std::set<FakeHost::RouteRow> out;
  for (const auto& r : host.state.routes)
    if (r.iface == id) out.insert(r);
  return out;
}

TEST(Instance, CreateChangesNothing) {
  auto host = std::make_shared<FakeHost>();
  const auto before = host->state;
  auto inst = makeInstance(host);
  EXPECT_EQ(host->calls, 0);
  EXPECT_EQ(host->state, before);
  EXPECT_EQ(create(fullPlan(), nullptr).error().text(), "no host network");
}

TEST(Instance, StartConfiguresTheAdapterAndCloseRestoresTheHost) {
  for (bool split : {false, true}) {
    auto host = std::make_shared<FakeHost>();
    host->split = split;
    const auto before = host->state;
    auto inst = makeInstance(host);
    ASSERT_TRUE(inst->start().ok());

    ASSERT_TRUE(host->state.ifaces.count("Orlinq"));
    const auto& tun = host->state.ifaces.at("Orlinq");
    EXPECT_EQ(tun.mtu, 1400u);
    EXPECT_EQ(tun.addresses, std::set<std::string>{"169.254.10.1/30"});
    EXPECT_EQ(tun.dns, std::vector<std::string>{"1.1.1.1"});
    std::set<FakeHost::RouteRow> want =
        split ? std::set<FakeHost::RouteRow>{{"0.0.0.0/1", tun.id, 0}, {"128.0.0.0/1", tun.id, 0},
                                             {"::/1", tun.id, 0}, {"8000::/1", tun.id, 0}}
              : std::set<FakeHost::RouteRow>{{"0.0.0.0/0", tun.id, 0}, {"::/0", tun.id, 0}};
    EXPECT_EQ(routesOf(*host, tun.id), want);
    EXPECT_EQ(host->state.dnsBlocks, 1);
    EXPECT_EQ(host->state.watches, 1);
    EXPECT_EQ(host->state.openTuns, 1);

    EXPECT_TRUE(inst->close().ok());
    EXPECT_EQ(host->state, before) << "split " << split;
    EXPECT_TRUE(inst->close().ok());  // a second close does nothing
    EXPECT_FALSE(inst->start().ok());
  }
}

TEST(Instance, AnAdapterWithoutIPv6GetsOnlyItsIPv4Routes) {
  for (bool split : {false, true}) {
    auto host = std::make_shared<FakeHost>();
    host->split = split;
    host->ipv6 = false;
    const auto before = host->state;
    auto inst = makeInstance(host);
    ASSERT_TRUE(inst->start().ok());
    const auto& tun = host->state.ifaces.at("Orlinq");
    const std::set<FakeHost::RouteRow> want =
        split ? std::set<FakeHost::RouteRow>{{"0.0.0.0/1", tun.id, 0}, {"128.0.0.0/1", tun.id, 0}}
              : std::set<FakeHost::RouteRow>{{"0.0.0.0/0", tun.id, 0}};
    EXPECT_EQ(routesOf(*host, tun.id), want);
    EXPECT_TRUE(inst->close().ok());
    EXPECT_EQ(host->state, before) << "split " << split;
  }
}

// Counts the host calls of a full start.
int callsOfAFullStart(bool existing) {
  auto host = std::make_shared<FakeHost>();
  if (existing) host->state.ifaces["Orlinq"] = FakeHost::Iface{99, true, true, 9000, {}, {}};
  auto inst = makeInstance(host);
  EXPECT_TRUE(inst->start().ok());
  return host->calls;
}

TEST(Instance, CloseAfterAStartFailingAtAnyCallLeavesTheHostAsBefore) {
  // With the adapter created by the engine, and with one that was there
  // before (which stays, with its own MTU and nothing of the engine's).
  for (bool existing : {false, true}) {
    const int total = callsOfAFullStart(existing);
    ASSERT_GE(total, 7);
    for (int n = 1; n <= total; ++n) {
      auto host = std::make_shared<FakeHost>();
      if (existing) host->state.ifaces["Orlinq"] = FakeHost::Iface{99, true, true, 9000, {}, {}};
      const auto before = host->state;
      auto inst = makeInstance(host);
      host->failAt = n;
      auto st = inst->start();
      ASSERT_FALSE(st.ok()) << n;
      EXPECT_NE(st.error().text().find("fake failure"), std::string::npos) << st.error().text();
      host->failAt = 0;
      EXPECT_TRUE(inst->close().ok()) << n;
      EXPECT_EQ(host->state, before) << "existing " << existing << ", failing call " << n << ": "
                                     << st.error().text();
    }
  }
}

TEST(Instance, StartErrorsNameTheComponentAndTheStep) {
  auto host = std::make_shared<FakeHost>();
  auto inst = makeInstance(host);
  host->failAt = 3;  // watch routes, best interface, then opening the adapter
  EXPECT_EQ(inst->start().error().text(), "tun inbound: open tun \"Orlinq\": fake failure");
  host = std::make_shared<FakeHost>();
  inst = makeInstance(host);
  host->failAt = 1;
  EXPECT_EQ(inst->start().error().text(), "outbound interface: watch routes: fake failure");
}

TEST(Instance, CloseRunsEveryStepWhenOneFails) {
  auto host = std::make_shared<FakeHost>();
  host->state.ifaces["Orlinq"] = FakeHost::Iface{99, true, true, 1400, {}, {}};
  auto inst = makeInstance(host);
  ASSERT_TRUE(inst->start().ok());
  // Undone newest first: the two routes, the address, then the DNS server.
  host->failAt = host->calls + 4;
  auto st = inst->close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "tun inbound: clear dns: fake failure");
  const auto& tun = host->state.ifaces.at("Orlinq");
  EXPECT_TRUE(tun.addresses.empty());
  EXPECT_TRUE(routesOf(*host, 99).empty());
  EXPECT_EQ(host->state.dnsBlocks, 0);
  EXPECT_EQ(host->state.watches, 0);
  EXPECT_EQ(host->state.openTuns, 0);
}

TEST(OutboundInterface, FollowsTheBestDefaultRouteAndBindsSockets) {
  FakeHost host;
  host.addPhysical("wlan0", 50);
  // The adapter's own default route never counts.
  host.state.ifaces["Orlinq"] = FakeHost::Iface{99, true, true, 1400, {}, {}};
  host.state.routes.insert({"0.0.0.0/0", 99, 0});
  OutboundInterface out("Orlinq", host);
  ASSERT_TRUE(out.start().ok());
  ASSERT_TRUE(out.current());
  EXPECT_EQ(out.current()->name, "wlan0");

  ASSERT_TRUE(out.bind(7, *parseIP("192.0.2.1")).ok());
  ASSERT_TRUE(out.bind(8, *parseIP("2001:db8::1")).ok());
  ASSERT_TRUE(out.bind(9, *parseIP("127.0.0.1")).ok());  // loopback stays unbound
  ASSERT_TRUE(out.bind(10, *parseIP("::1")).ok());
  EXPECT_EQ(host.bound, (std::vector<std::tuple<NativeSocket, std::string, bool>>{
                            {7, "wlan0", false}, {8, "wlan0", true}}));

  host.state.ifaces["wlan0"].up = false;  // the link goes down
  host.notifyRouteChange();
  EXPECT_EQ(out.current()->name, "eth0");

  host.state.ifaces["eth0"].up = false;
  host.notifyRouteChange();
  EXPECT_FALSE(out.current());
  EXPECT_EQ(out.bind(11, *parseIP("192.0.2.1")).error().text(),
            "no physical interface with a default route");

  ASSERT_TRUE(out.close().ok());
  EXPECT_EQ(host.state.watches, 0);
}

}  // namespace
}  // namespace orlinq::proxy
