// startAWG and AwgTunnel over fakes: a Windows host in memory, a TUN layer
// whose adapter appears on that host when created and disappears with
// everything on it when closed, and the real device on an in-memory wire.
#include "helper/engines/awg_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "awg/tests/fakes.h"
#include "common/log.h"
#include "helper/service.h"
#include "net/dns.h"
#include "net/testing/fake_host.h"
#include "net/tunnel.h"

namespace orlinq {
namespace {

using net::testutil::FakeHost;
using net::testutil::FakeState;
using net::testutil::Op;

constexpr std::uint64_t kEth = 100;

// A TUN adapter on the fake host: an interface of that name while open.
class FakeAdapter final : public tun::Device, public net::TunnelInterface {
 public:
  FakeAdapter(FakeHost& host, std::uint64_t luid, std::string name, int mtu, bool nameFails, bool ipv6)
      : host_(host), luid_(luid), name_(std::move(name)), mtu_(mtu), nameFails_(nameFails) {
    // A new Wintun adapter's IP interfaces have NlMtu 65535.
    auto& i = host_.addInterface(luid, name_, 5);
    for (auto& [family, row] : i.ip) row.mtu = 65535;
    if (!ipv6) i.ip.erase(net::Family::v6);
  }
  Result<std::size_t> read(std::span<tun::Packet>) override {
    if (!queue_.pop()) return Error("closed");
    return std::size_t(0);
  }
  Status write(std::span<const tun::Packet>) override { return {}; }
  int mtu() const override { return mtu_; }
  Result<std::string> name() const override {
    if (nameFails_) return Error("Error getting interface name: boom");
    return name_;
  }
  void close() override {
    if (closed_.exchange(true)) return;
    queue_.close();
    host_.state = host_.state.without(net::Luid{luid_});
  }
  net::Luid luid() const override { return net::Luid{closed_ ? 0 : luid_}; }

 private:
  FakeHost& host_;
  std::uint64_t luid_;
  std::string name_;
  int mtu_;
  bool nameFails_;
  std::atomic<bool> closed_{false};
  awg::testutil::Queue queue_;
};

// A socket layer that cannot open.
class FailingBind final : public awg::Bind {
 public:
  Status open(std::uint16_t) override { return Error("bind: address already in use"); }
  std::uint16_t port() const override { return 0; }
  Result<std::size_t> receive(std::span<awg::Datagram>) override { return Error("closed"); }
  Status send(std::span<const awg::Datagram>) override { return {}; }
  void close() override {}
};

AWGConfig goodConfig() {
  AWGConfig c;
  c.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.serverKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  c.address = "10.8.0.2/24";
  c.dns = "9.9.9.9";
  c.mtu = 1400;
  c.host = "vpn.test";
  c.port = 51820;
  c.params.emplace();
  const char* values[] = {"3", "40", "70", "15", "25", "1122", "3344", "5566", "7788"};
  int i = 0;
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) (*c.params)[k] = values[i++];
  return c;
}

PrefixList localRanges() {
  PrefixList l;
  l.push_back(*parsePrefix("198.51.100.0/24"));
  l.push_back(*parsePrefix("172.16.0.0/12"));
  return l;
}

struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  awg::testutil::FakeNet wire;
  std::uint64_t nextLuid = 900;
  int tunsCreated = 0;
  // Set by a case to fail a step of the TUN layer or the sockets.
  std::optional<std::string> createFails;
  bool nameFails = false, bindFails = false, plainTun = false, ipv6 = true;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> resolved;

  Fixture() {
    host->addInterface(kEth, "Ethernet", 25);
    host->addRouteRow(kEth, "0.0.0.0/0", "192.168.1.1", 0);
    host->addRouteRow(kEth, "192.168.1.0/24", "0.0.0.0", 256);
    host->state.addresses.push_back({net::Luid{kEth}, *parsePrefix("192.168.1.20/24")});
  }

  AwgDeps deps() {
    AwgDeps d;
    d.resolve = [this](const std::string& name) -> Result<std::vector<IPAddr>> {
      resolved.push_back(name);
      if (name == "vpn.test") return std::vector<IPAddr>{*parseIP("203.0.113.9")};
      return Error("lookup " + name + ": no such host");
    };
    d.createTun = [this](const std::string& name, int mtu) -> Result<std::unique_ptr<tun::Device>> {
      if (createFails) return Error(*createFails);
      ++tunsCreated;
      if (plainTun) return std::unique_ptr<tun::Device>(new awg::testutil::FakeTun());
      return std::unique_ptr<tun::Device>(new FakeAdapter(*host, nextLuid++, name, mtu, nameFails, ipv6));
    };
    d.createBind = [this]() -> std::unique_ptr<awg::Bind> {
      if (bindFails) return std::make_unique<FailingBind>();
      return wire.bind();
    };
    d.host = host;
    d.blockDns = true;
    d.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
    d.logger = awg::Logger{};
    return d;
  }

  std::vector<net::testutil::FakeRoute> routesOn(std::uint64_t luid) const {
    std::vector<net::testutil::FakeRoute> out;
    for (const auto& r : host->state.routes)
      if (r.luid.value == luid) out.push_back(r);
    return out;
  }
};

TEST(StartAWG, BringsTheTunnelUpAndCloseLeavesTheHostAsBefore) {
  Fixture f;
  const FakeState before = f.host->state;
  auto tunnel = startAWG(goodConfig(), localRanges(), f.deps());
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ((*tunnel)->iface(), "Orlinq");

  const net::testutil::FakeInterface* adapter = f.host->state.find(net::Luid{900});
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->name, "Orlinq");
  EXPECT_EQ(adapter->dns.at(net::Family::v4).nameServer, "9.9.9.9");
  EXPECT_EQ(adapter->ip.at(net::Family::v4).mtu, 1400u);
  EXPECT_EQ(adapter->ip.at(net::Family::v6).mtu, 1400u);
  EXPECT_EQ(f.routesOn(900).size(), 4u);  // the half-space routes of both families
  const auto eth = f.routesOn(kEth);
  ASSERT_EQ(eth.size(), 5u);  // default, on-link, server, two local ranges
  EXPECT_EQ(eth[2].destination.str(), "203.0.113.9/32");
  EXPECT_EQ(eth[3].destination.str(), "198.51.100.0/24");
  EXPECT_EQ(eth[4].destination.str(), "172.16.0.0/12");
  // The DNS filters of a dynamic session, with the permit on this adapter.
  EXPECT_EQ(f.host->state.filterSessions, 1);
  ASSERT_EQ(f.host->state.sublayers.size(), 1u);
  int onAdapter = 0;
  for (const auto& filter : f.host->state.filters)
    onAdapter += filter.rule.localInterface == net::Luid{900} ? 1 : 0;
  EXPECT_EQ(onAdapter, 8);  // one per layer and port
  // The device got the text: its first handshake, after the junk datagrams,
  // went to the resolved server.
  bool toServer = false;
  for (const auto& s : f.wire.sent())
    toServer |= s.dest == awg::testutil::FakeNet::at({203, 0, 113, 9}, 51820);
  EXPECT_TRUE(toServer);

  (*tunnel)->close();
  EXPECT_EQ(f.host->state, before);
  (*tunnel)->close();  // a second close does no harm
  EXPECT_EQ(f.host->state, before);
}

// Each failing step of the bring-up: its text, and a host left as it was.
TEST(StartAWG, EachFailingStepGivesItsTextAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, AWGConfig&)> arrange;
    std::string error;
    int tuns;  // adapters created on the way
  };
  const Case cases[] = {
      {"port", [](Fixture&, AWGConfig& c) { c.port = 65536; }, "invalid port", 0},
      {"address", [](Fixture&, AWGConfig& c) { c.address = "10.8.0.2"; }, "invalid address", 0},
      {"resolver", [](Fixture&, AWGConfig& c) { c.host = "nowhere.test"; c.privateKey = "x"; },
       "lookup nowhere.test: no such host", 0},
      {"key", [](Fixture&, AWGConfig& c) { c.serverKey = "abc="; }, "invalid key", 0},
      {"parameters", [](Fixture&, AWGConfig& c) { c.params->erase("h4"); }, "invalid connection settings", 0},
      {"adapter", [](Fixture& f, AWGConfig&) { f.createFails = "Error creating interface: Access is denied."; },
       "create tunnel: Error creating interface: Access is denied.", 0},
      {"name", [](Fixture& f, AWGConfig&) { f.nameFails = true; }, "Error getting interface name: boom", 1},
      {"device refuses the text", [](Fixture&, AWGConfig& c) { (*c.params)["h2"] = "1122"; },
       "invalid connection settings", 1},
      {"bring-up", [](Fixture& f, AWGConfig&) { f.bindFails = true; },
       "open UDP socket: bind: address already in use", 1},
      {"not a Windows tunnel", [](Fixture& f, AWGConfig&) { f.plainTun = true; }, "not a Windows tunnel", 1},
      {"no default route", [](Fixture& f, AWGConfig&) { f.host->state.routes.erase(f.host->state.routes.begin()); },
       "no default route", 1},
      {"ipv4 mtu", [](Fixture& f, AWGConfig&) { f.host->fail(Op::SetIpInterface, "Access is denied."); },
       "adapter: ipv4 mtu: Access is denied.", 1},
      {"ipv6 mtu",
       [](Fixture& f, AWGConfig&) {
         f.host->before = [&f](const net::testutil::Call& c) -> std::optional<Error> {
           if (c.op == Op::SetIpInterface && c.family == net::Family::v6) return Error("Access is denied.");
           return std::nullopt;
         };
       },
       "adapter: ipv6 mtu: Access is denied.", 1},
      {"program file", [](Fixture& f, AWGConfig&) { f.host->fail(Op::ProgramPath, "The system cannot find the file specified."); },
       "dns filters: program file: The system cannot find the file specified.", 1},
      {"dns filter transaction", [](Fixture& f, AWGConfig&) { f.host->fail(Op::BeginFilters, "Access is denied."); },
       "dns filters: begin: Access is denied.", 1},
      {"dns filter sublayer", [](Fixture& f, AWGConfig&) { f.host->fail(Op::AddSublayer, "Access is denied."); },
       "dns filters: sublayer: Access is denied.", 1},
      {"ipv4 interface", [](Fixture& f, AWGConfig&) { f.host->fail(Op::IpInterface, "The parameter is incorrect."); },
       "adapter: ipv4 interface: The parameter is incorrect.", 1},
      {"dns filter session", [](Fixture& f, AWGConfig&) { f.host->fail(Op::OpenFilterSession, "The service has not been started."); },
       "dns filters: The service has not been started.", 1},
      {"dns filter", [](Fixture& f, AWGConfig&) { f.host->fail(Op::AddFilter, "Access is denied."); },
       "dns filters: filter: Access is denied.", 1},
      {"dns filters commit", [](Fixture& f, AWGConfig&) { f.host->fail(Op::CommitFilters, "Access is denied."); },
       "dns filters: commit: Access is denied.", 1},
      {"server route", [](Fixture& f, AWGConfig&) { f.host->fail(Op::AddRoute, "Access is denied.", "203.0.113.9/32"); },
       "server route: Access is denied.", 1},
      {"tunnel route", [](Fixture& f, AWGConfig&) { f.host->fail(Op::AddRoute, "Access is denied.", "128.0.0.0/1"); },
       "tunnel route: Access is denied.", 1},
      {"dns", [](Fixture& f, AWGConfig&) { f.host->fail(Op::SetInterfaceDnsSettings, "The parameter is incorrect."); },
       "The parameter is incorrect.", 1},
      {"watch", [](Fixture& f, AWGConfig&) { f.host->fail(Op::WatchChanges, "Access is denied."); },
       "watch routes: Access is denied.", 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    AWGConfig config = goodConfig();
    c.arrange(f, config);
    const FakeState before = f.host->state;
    auto tunnel = startAWG(config, localRanges(), f.deps());
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_EQ(tunnel.error().text(), c.error) << c.name;
    EXPECT_EQ(f.tunsCreated, c.tuns) << c.name;
    EXPECT_EQ(f.host->state, before) << c.name;
  }
}

// Ethernet unplugged with Wi-Fi beside it: on the host's change notice the
// server and local routes go to the Wi-Fi gateway; closing removes them
// there.
TEST(StartAWG, TheRoutesFollowTheDefaultRoute) {
  Fixture f;
  constexpr std::uint64_t kWifi = 200;
  f.host->addInterface(kWifi, "Wi-Fi", 50);
  f.host->addRouteRow(kWifi, "0.0.0.0/0", "10.0.0.1", 0);
  auto tunnel = startAWG(goodConfig(), localRanges(), f.deps());
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(f.routesOn(kWifi).size(), 1u);

  f.host->state.find(net::Luid{kEth})->operStatus = 2;
  std::erase_if(f.host->state.routes, [](const auto& r) { return r.luid == net::Luid{kEth}; });
  FakeState unplugged = f.host->state.without(net::Luid{900});
  // The tunnel's change notice and DNS filters end with it.
  unplugged.watches = 0;
  unplugged.filterSessions = 0;
  unplugged.sublayers.clear();
  unplugged.filters.clear();
  f.host->notifyChange();
  const auto wifi = f.routesOn(kWifi);
  ASSERT_EQ(wifi.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(wifi[i].nextHop.str(), "10.0.0.1");
  EXPECT_EQ(wifi[1].destination.str(), "203.0.113.9/32");
  f.host->notifyChange();  // nothing changed: nothing moves
  EXPECT_EQ(f.routesOn(kWifi).size(), 4u);

  (*tunnel)->close();
  EXPECT_EQ(f.host->state, unplugged);
}

// A helper killed while up leaves its routes and its journal; the next
// start removes exactly those and the journal before anything else.
TEST(StartAWG, TheNextStartUndoesWhatAKilledProcessLeft) {
  const auto dir = std::filesystem::temp_directory_path() / ("awg-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string journal = (dir / kHostJournalName).string();
  Fixture f;
  const FakeState before = f.host->state;
  {
    AwgDeps deps = f.deps();
    recoverHost(deps, journal);  // nothing to undo yet
    EXPECT_EQ(f.host->state, before);
    auto tunnel = startAWG(goodConfig(), localRanges(), deps);
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    ASSERT_TRUE(std::filesystem::exists(journal));
    // Killed: the host keeps the routes; the adapter, the change notice and
    // the dynamic filter session go with the process.
    FakeState killed = f.host->state.without(net::Luid{900});
    killed.watches = 0;
    killed.filterSessions = 0;
    killed.sublayers.clear();
    killed.filters.clear();
    // Read and written back byte for byte; the file is closed before the
    // tunnel removes it (Windows cannot remove an open file).
    std::string left;
    {
      std::ifstream in(journal, std::ios::binary);
      left.assign(std::istreambuf_iterator<char>(in), {});
    }
    (*tunnel)->close();
    EXPECT_FALSE(std::filesystem::exists(journal));
    f.host->state = killed;
    std::ofstream(journal, std::ios::binary) << left;
  }
  EXPECT_EQ(f.routesOn(kEth).size(), 5u);
  f.host->calls.clear();
  AwgDeps next = f.deps();
  recoverHost(next, journal);
  EXPECT_EQ(f.host->state, before);
  EXPECT_FALSE(std::filesystem::exists(journal));
  std::vector<Op> ops;
  for (const auto& c : f.host->calls) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<Op>{Op::RouteTable, Op::DeleteRoute, Op::DeleteRoute, Op::DeleteRoute}));
  // And the next process's tunnel comes up and goes down cleanly.
  auto tunnel = startAWG(goodConfig(), localRanges(), next);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(f.routesOn(kEth).size(), 5u);
  (*tunnel)->close();
  EXPECT_EQ(f.host->state, before);
  std::filesystem::remove_all(dir);
}

// IPv6 needs a link MTU of 1280: a smaller tunnel MTU is set for IPv4 only.
TEST(StartAWG, AnMtuBelowIpv6sMinimumIsSetForIpv4Only) {
  for (int mtu : {1280, 1279, 576}) {
    Fixture f;
    AWGConfig config = goodConfig();
    config.mtu = mtu;
    auto tunnel = startAWG(config, localRanges(), f.deps());
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    const net::testutil::FakeInterface* adapter = f.host->state.find(net::Luid{900});
    EXPECT_EQ(adapter->ip.at(net::Family::v4).mtu, std::uint32_t(mtu));
    EXPECT_EQ(adapter->ip.at(net::Family::v6).mtu, mtu >= 1280 ? std::uint32_t(mtu) : 65535u) << mtu;
  }
}

// Windows may answer "not found" about a new adapter's IP interfaces for a
// while: they are read again every second, sixteen times in all.
TEST(StartAWG, ANewAdapterIsWaitedForWhileWindowsReportsItNotFound) {
  struct Case {
    int unknownFor;  // seconds before Windows knows the adapter
    bool starts;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{15, true}, Case{16, false}}) {
    Fixture f;
    const FakeState before = f.host->state;
    const AwgDeps deps = f.deps();
    f.host->before = [&](const net::testutil::Call& call) -> std::optional<Error> {
      if (call.luid.value == 900 && int(f.pauses.size()) < c.unknownFor) return net::testutil::notFoundError();
      return std::nullopt;
    };
    auto tunnel = startAWG(goodConfig(), localRanges(), deps);
    EXPECT_EQ(bool(tunnel), c.starts) << c.unknownFor;
    EXPECT_EQ(f.pauses, std::vector<std::chrono::milliseconds>(std::size_t(std::min(c.unknownFor, 15)),
                                                                std::chrono::milliseconds(1000)));
    if (tunnel) {
      EXPECT_EQ(f.host->state.find(net::Luid{900})->ip.at(net::Family::v6).mtu, 1400u);
      (*tunnel)->close();
    } else {
      EXPECT_EQ(tunnel.error().text(), "adapter: ipv4 interface: Element not found.");
    }
    EXPECT_EQ(f.host->state, before) << c.unknownFor;
  }
}

// IPv6 off on the host, or unbound from the adapter: its IPv6 row answers
// "not found" once the IPv4 row reads. The tunnel comes up on IPv4 with one
// log line, and closing leaves the host as it was.
TEST(StartAWG, AnAdapterWithoutIpv6StartsAndClosesCleanly) {
  Fixture f;
  f.ipv6 = false;
  const FakeState before = f.host->state;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  auto tunnel = startAWG(goodConfig(), localRanges(), f.deps());
  log::setSink(nullptr);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  const net::testutil::FakeInterface* adapter = f.host->state.find(net::Luid{900});
  EXPECT_EQ(adapter->ip.count(net::Family::v6), 0u);
  EXPECT_EQ(adapter->ip.at(net::Family::v4).mtu, 1400u);
  EXPECT_EQ(adapter->dns.at(net::Family::v4).nameServer, "9.9.9.9");
  const auto routes = f.routesOn(900);
  ASSERT_EQ(routes.size(), 2u);  // the IPv4 half-space routes only
  EXPECT_EQ(routes[0].destination.str(), "0.0.0.0/1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no IPv6"), std::string::npos) << lines[0];
  (*tunnel)->close();
  EXPECT_EQ(f.host->state, before);
}

// The service record with this engine: a second "up" closes the running
// tunnel first, and stopping the service closes the last one.
TEST(StartAWG, TheServiceReplacesAndStopsTunnels) {
  Fixture f;
  const FakeState before = f.host->state;
  const AwgDeps deps = f.deps();
  Engines engines;
  engines.startAWG = [&](const AWGConfig& c, const PrefixList& v4) { return startAWG(c, v4, deps); };
  engines.ifaceBytes = [&](const std::string& name) {
    const auto b = net::ifaceBytes(*f.host, name);
    return std::pair<uint64_t, uint64_t>(b.received, b.sent);
  };
  Service svc(engines);
  Request up;
  up.cmd = "up";
  up.engine = "awg";
  up.awg = goodConfig();

  ASSERT_TRUE(svc.handle(up).ok);
  f.host->state.find(net::Luid{900})->inOctets = 1234;
  const Response second = svc.handle(up);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(f.host->state.find(net::Luid{900}), nullptr);  // the first adapter is gone
  ASSERT_NE(f.host->state.find(net::Luid{901}), nullptr);
  EXPECT_EQ(second.rx, 0u);  // counters of the new adapter
  EXPECT_EQ(f.routesOn(kEth).size(), 3u);  // default, on-link and one server route, not two

  Request status;
  status.cmd = "status";
  f.host->state.find(net::Luid{901})->outOctets = 77;
  EXPECT_EQ(svc.handle(status).tx, 77u);

  svc.stop();
  EXPECT_EQ(f.host->state, before);
}

}  // namespace
}  // namespace orlinq
