// startAWG with the system's Wintun layer over the stand-in wintun.dll, run
// under Wine: the adapter and session it asks for, the LUID the route plan
// addresses, and every failing step closing what it opened. The host
// network is the in-memory Windows host (Wine aborts on IP Helper's write
// calls) and the device's sockets an in-memory wire.
#include <gtest/gtest.h>

#include <cstring>

#include "awg/tests/fakes.h"
#include "common/win_error.h"
#include "common/windows/win_error.h"
#include "helper/engines/awg_system.h"
#include "net/testing/fake_host.h"
#include "tun/tests/windows/standin.h"
#include "tun/windows/wintun_api.h"

namespace orlinq {
namespace {

using net::testutil::FakeHost;
using net::testutil::FakeState;
using tun::testutil::Standin;

constexpr std::uint64_t kEth = 100, kAdapterLuid = 0x00AB00000077ull;

AWGConfig goodConfig() {
  AWGConfig c;
  c.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.serverKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  c.address = "10.8.0.2/24";
  c.dns = "10.8.0.1";
  c.mtu = 1420;
  c.host = "127.0.0.1";
  c.port = 51820;
  c.params.emplace();
  const char* values[] = {"3", "40", "70", "15", "25", "1122", "3344", "5566", "7788"};
  int i = 0;
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) (*c.params)[k] = values[i++];
  return c;
}

class StartAwgWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tun::wintunDll().load());
    standin_ = std::make_unique<Standin>(L"wintun.dll");
    standin_->reset();
    standin_->setNextLuid(kAdapterLuid);
    host_->addInterface(kEth, "Ethernet", 25);
    host_->addRouteRow(kEth, "0.0.0.0/0", "192.168.1.1", 0);
    // The adapter the stand-in creates, as Windows would list it.
    host_->addInterface(kAdapterLuid, "Orlinq", 5);
    before_ = host_->state.without(net::Luid{kAdapterLuid});
  }
  AwgDeps deps() {
    AwgDeps d = systemAwgDeps();
    d.host = host_;
    d.createBind = [this] { return wire_.bind(); };
    d.logger = awg::Logger{};
    return d;
  }

  std::unique_ptr<Standin> standin_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  awg::testutil::FakeNet wire_;
  FakeState before_;
};

TEST_F(StartAwgWine, BringsTheTunnelUpOnAWintunAdapterAndCloseRemovesIt) {
  auto tunnel = startAWG(goodConfig(), {}, deps());
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ((*tunnel)->iface(), "Orlinq");
  StandinRecord r = standin_->record();
  EXPECT_EQ(r.createCalls, 1);
  EXPECT_STREQ(r.lastName, L"Orlinq");
  EXPECT_STREQ(r.lastTunnelType, L"WireGuard");
  EXPECT_FALSE(r.lastGuidNull);
  EXPECT_EQ(r.lastGuid.Data1, kAwgAdapterGuid.data1);
  EXPECT_EQ(r.lastGuid.Data2, kAwgAdapterGuid.data2);
  EXPECT_EQ(r.lastGuid.Data3, kAwgAdapterGuid.data3);
  EXPECT_EQ(std::memcmp(r.lastGuid.Data4, kAwgAdapterGuid.data4.data(), 8), 0);
  EXPECT_EQ(r.lastCapacity, 0x800000u);
  // The route plan and the DNS server went to the adapter's LUID.
  const net::testutil::FakeInterface* adapter = host_->state.find(net::Luid{kAdapterLuid});
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->dns.at(net::Family::v4).nameServer, "10.8.0.1");
  EXPECT_EQ(host_->state.addresses.back().address.str(), "10.8.0.2/24");

  (*tunnel)->close();
  (*tunnel)->close();
  r = standin_->record();
  EXPECT_EQ(r.endSessionCalls, 1);
  EXPECT_EQ(r.closeAdapterCalls, 1);
  EXPECT_EQ(r.liveAdapters, 0);
  EXPECT_EQ(host_->state.without(net::Luid{kAdapterLuid}), before_);
}

TEST_F(StartAwgWine, FailingStepsCloseTheAdapter) {
  struct Case {
    const char* name;
    std::function<void(Standin&, AWGConfig&, FakeHost&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"session", [](Standin& s, AWGConfig&, FakeHost&) { s.failNext("WintunStartSession", ERROR_NOT_ENOUGH_MEMORY); },
       "create tunnel: Error starting session: " + winError(ERROR_NOT_ENOUGH_MEMORY).text()},
      {"adapter", [](Standin& s, AWGConfig&, FakeHost&) { s.failNext("WintunCreateAdapter", ERROR_ACCESS_DENIED); },
       "create tunnel: Error creating interface: " + winError(ERROR_ACCESS_DENIED).text()},
      {"device refuses the text", [](Standin&, AWGConfig& c, FakeHost&) { (*c.params)["h3"] = "1122"; },
       "invalid connection settings"},
      {"dns", [](Standin&, AWGConfig&, FakeHost& h) {
         h.fail(net::testutil::Op::SetInterfaceDnsSettings, "The parameter is incorrect.");
       }, "The parameter is incorrect."},
  };
  for (const Case& c : cases) {
    standin_->reset();
    standin_->setNextLuid(kAdapterLuid);
    AWGConfig config = goodConfig();
    host_->before = nullptr;
    c.arrange(*standin_, config, *host_);
    auto tunnel = startAWG(config, {}, deps());
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_EQ(tunnel.error().text(), c.error) << c.name;
    const StandinRecord r = standin_->record();
    EXPECT_EQ(r.liveAdapters, 0) << c.name;
    EXPECT_EQ(r.liveSessions, 0) << c.name;
    EXPECT_EQ(host_->state.without(net::Luid{kAdapterLuid}), before_) << c.name;
  }
}

}  // namespace
}  // namespace orlinq
