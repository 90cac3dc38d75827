// The engine on a Windows host in memory (the host-network fake behind the
// Windows host port): every setting of a start lands, close undoes them in
// order, a start failing at any host call leaves nothing behind, a new
// adapter that Windows does not know yet is configured again once a second,
// and the outbound binding follows the best default route.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log.h"
#include "net/dns_filter.h"
#include "net/ipv6_block.h"
#include "net/journal.h"
#include "net/testing/fake_host.h"
#include "proxy/instance.h"
#include "proxy/outbound_interface.h"
#include "proxy/testing/idle_device.h"
#include "proxy/tun_inbound.h"
#include "proxy/tests/test_documents.h"
#include "proxy/windows/windows_host.h"

namespace orlinq::proxy {
namespace {

using net::Family;
using net::Luid;
using net::testutil::Call;
using net::testutil::FakeFilter;
using net::testutil::Op;

constexpr std::uint64_t kEth = 0x100, kWlan = 0x200, kAdapter = 0x500;

// The Wintun library over the fake host: the adapter of the name if there
// is one, else a new interface with the rows a new Wintun adapter has;
// releasing a new one removes it with everything on it.
class FakeAdapters final : public AdapterOpener {
 public:
  explicit FakeAdapters(net::testutil::FakeHost& host) : host_(host) {}
  std::optional<Error> failOpen;
  bool ipv6 = true;  // whether a new adapter has IPv6
  int open_ = 0;     // devices held

  Result<std::unique_ptr<TunDevice>> open(const std::string& name) override {
    if (failOpen) return *failOpen;
    for (const auto& i : host_.state.interfaces)
      if (i.name == name) return std::unique_ptr<TunDevice>(new Tun(*this, i.luid.value, false));
    auto& i = host_.addInterface(kAdapter, name, 25);
    for (auto& [f, row] : i.ip) row.dadTransmits = 1;
    if (!ipv6) i.ip.erase(Family::v6);
    return std::unique_ptr<TunDevice>(new Tun(*this, kAdapter, true));
  }

 private:
  class Tun final : public TunDevice {
   public:
    Tun(FakeAdapters& owner, InterfaceId id, bool created) : owner_(owner), id_(id), created_(created) {
      ++owner_.open_;
    }
    ~Tun() override {
      --owner_.open_;
      if (created_) owner_.host_.state = owner_.host_.state.without(Luid{id_});
    }
    InterfaceId id() const override { return id_; }
    bool created() const override { return created_; }
    tun::Device& packets() override { return device_; }

   private:
    FakeAdapters& owner_;
    InterfaceId id_;
    bool created_;
    testutil::IdleDevice device_{"Orlinq"};
  };
  net::testutil::FakeHost& host_;
};

// A Windows host with two physical interfaces: "Ethernet" (default routes
// of both families, metric 10 + interface metric 15) and "Wi-Fi" (IPv4
// only, 40 + 15). Weak-host sending is on for both.
struct Fixture {
  std::shared_ptr<net::testutil::FakeHost> net = std::make_shared<net::testutil::FakeHost>();
  std::shared_ptr<FakeAdapters> adapters = std::make_shared<FakeAdapters>(*net);
  std::vector<std::chrono::milliseconds> pauses;
  std::shared_ptr<WindowsHost> host;

  Fixture() {
    for (auto [luid, name] : {std::pair{kEth, "Ethernet"}, std::pair{kWlan, "Wi-Fi"}}) {
      auto& i = net->addInterface(luid, name, 15);
      for (auto& [f, row] : i.ip) row.weakHostSend = true;
    }
    net->addRouteRow(kEth, "0.0.0.0/0", "192.168.1.1", 10);
    net->addRouteRow(kEth, "::/0", "fe80::1", 10);
    net->addRouteRow(kWlan, "0.0.0.0/0", "10.1.1.1", 40);
    host = std::make_shared<WindowsHost>(net, adapters, [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }

  std::unique_ptr<Instance> instance() {
    auto config = readConfig(testutil::plainDocument());
    EXPECT_TRUE(config.ok());
    auto plan = build(*config);
    EXPECT_TRUE(plan.ok());
    auto inst = create(*plan, host);
    EXPECT_TRUE(inst.ok());
    return std::move(*inst);
  }
  const net::IpInterfaceRow& row(std::uint64_t luid, Family f) { return net->state.find(Luid{luid})->ip.at(f); }
};

std::vector<net::testutil::FakeRoute> routesOn(const net::testutil::FakeState& s, std::uint64_t luid) {
  std::vector<net::testutil::FakeRoute> out;
  for (const auto& r : s.routes)
    if (r.luid.value == luid) out.push_back(r);
  return out;
}

TEST(WindowsHostEngine, StartAppliesEverySettingAndCloseUndoesThemInOrder) {
  for (bool dnsApi : {true, false}) {
    Fixture fx;
    fx.net->dnsApi = dnsApi;
    const auto before = fx.net->state;
    auto inst = fx.instance();
    ASSERT_TRUE(inst->start().ok());

    const auto* tun = fx.net->state.find(Luid{kAdapter});
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->name, "Orlinq");
    for (Family f : {Family::v4, Family::v6}) {
      const auto& r = fx.row(kAdapter, f);
      EXPECT_EQ(r.mtu, 1400u);
      EXPECT_FALSE(r.routerDiscovery);
      EXPECT_EQ(r.dadTransmits, 0u);
      EXPECT_FALSE(r.useAutomaticMetric);
      EXPECT_EQ(r.metric, 0u);
    }
    EXPECT_EQ(fx.net->state.addresses,
              (std::vector<net::testutil::FakeAddress>{{Luid{kAdapter}, *parsePrefix("169.254.10.1/30")}}));
    EXPECT_EQ(routesOn(fx.net->state, kAdapter),
              (std::vector<net::testutil::FakeRoute>{{Luid{kAdapter}, *parsePrefix("0.0.0.0/0"), *parseIP("0.0.0.0"), 0},
                                                     {Luid{kAdapter}, *parsePrefix("::/0"), *parseIP("::"), 0}}));
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                            net::guidText(tun->guid);
    if (dnsApi) {
      EXPECT_FALSE(tun->dnsRegistration);
      EXPECT_EQ(tun->dns.at(Family::v4).nameServer, "1.1.1.1");
      EXPECT_EQ(tun->dns.at(Family::v6).nameServer, "");
    } else {
      EXPECT_EQ(fx.net->state.registry[key]["RegistrationEnabled"], "dword:0");
      EXPECT_EQ(fx.net->state.registry[key]["RegisterAdapterName"], "dword:0");
      EXPECT_EQ(fx.net->state.registry[key]["NameServer"], "1.1.1.1");
    }

    // The filters: one sublayer (the adapter has IPv6, so IPv6 is not
    // blocked beside it); at each of the four layers ports 53 and
    // 853 are permitted on the adapter, over loopback and for the helper's
    // file, and blocked elsewhere by a block no later sublayer can lift.
    ASSERT_EQ(fx.net->state.sublayers.size(), 1u);
    EXPECT_EQ(fx.net->state.sublayers[0].weight, 0xFFFF);
    EXPECT_EQ(fx.net->state.filterSessions, 1);
    std::vector<net::FilterRule> want;
    for (auto layer : {net::FilterLayer::connectV4, net::FilterLayer::connectV6, net::FilterLayer::recvAcceptV4,
                       net::FilterLayer::recvAcceptV6}) {
      for (std::uint16_t port : {53, 853}) {
        want.push_back({"Orlinq DNS through the adapter", layer, true, 15, port, Luid{kAdapter}, std::nullopt, false,
                        false, std::nullopt});
        want.push_back({"Orlinq DNS over loopback", layer, true, 15, port, std::nullopt, std::nullopt, true, false,
                        std::nullopt});
        want.push_back({"Orlinq DNS of the helper", layer, true, 14, port, std::nullopt, fx.net->program, false,
                        false, std::nullopt});
        want.push_back({"Orlinq DNS elsewhere", layer, false, 0, port, std::nullopt, std::nullopt, false, true,
                        std::nullopt});
      }
    }
    std::vector<net::FilterRule> got;
    for (const FakeFilter& f : fx.net->state.filters) {
      EXPECT_EQ(f.sublayer, net::kDnsFilterSublayer);
      got.push_back(f.rule);
    }
    EXPECT_EQ(got, want);

    // The outbound side: weak-host sending off on the chosen interface only.
    EXPECT_EQ(fx.net->state.watches, 1);
    EXPECT_FALSE(fx.row(kEth, Family::v4).weakHostSend);
    EXPECT_FALSE(fx.row(kEth, Family::v6).weakHostSend);
    EXPECT_TRUE(fx.row(kWlan, Family::v4).weakHostSend);
    EXPECT_EQ(fx.net->dnsFlushes, 1);
    EXPECT_TRUE(fx.pauses.empty());

    // Close, checking at each call what has already gone.
    std::vector<std::string> order;
    fx.net->before = [&](const Call& c) -> std::optional<Error> {
      auto& s = fx.net->state;
      auto note = [&](const std::string& what) {
        if (order.empty() || order.back() != what) order.push_back(what);
      };
      if (c.op == Op::SetIpInterface && c.luid.value == kEth) note("weak host on");
      if (c.op == Op::DeleteRoute) note("routes");
      if (c.op == Op::DeleteUnicastAddress) note("addresses");
      if (c.op == Op::SetInterfaceDnsSettings || c.op == Op::SetRegistryValue) note("dns");
      if (c.op == Op::FlushDnsCache) {
        note(s.filters.empty() && s.filterSessions == 0 ? "flush after filters" : "flush before filters");
        EXPECT_TRUE(s.find(Luid{kAdapter})) << "the adapter goes last";
      }
      if (c.op == Op::DeleteRoute) {
        EXPECT_EQ(s.watches, 0) << "changes are no longer followed";
      }
      if (c.op == Op::DeleteRoute || c.op == Op::DeleteUnicastAddress || c.op == Op::SetInterfaceDnsSettings) {
        EXPECT_EQ(s.filterSessions, 1) << "the filters go after the routes, addresses and DNS servers";
      }
      return std::nullopt;
    };
    EXPECT_TRUE(inst->close().ok());
    EXPECT_EQ(order, (std::vector<std::string>{"weak host on", "routes", "addresses", "dns", "flush after filters"}));
    EXPECT_EQ(fx.net->dnsFlushes, 2);
    EXPECT_EQ(fx.adapters->open_, 0);
    auto after = fx.net->state;
    after.registry.clear();  // the fallback's values stay with the removed adapter's key
    after.notices.clear();
    auto expected = before;
    expected.registry.clear();
    EXPECT_EQ(after, expected) << "dnsApi " << dnsApi;
  }
}

// How many host-network calls a full start makes.
int callsOfAFullStart(bool existing) {
  Fixture fx;
  if (existing) fx.net->addInterface(kAdapter, "Orlinq", 5);
  auto inst = fx.instance();
  EXPECT_TRUE(inst->start().ok());
  return int(fx.net->calls.size());
}

TEST(WindowsHostEngine, AStartFailingAtAnyHostCallLeavesNothingBehindAfterClose) {
  for (bool existing : {false, true}) {
    const int total = callsOfAFullStart(existing);
    ASSERT_GE(total, 40);
    for (int n = 0; n <= total; ++n) {  // 0: the adapter cannot be opened
      Fixture fx;
      if (existing) fx.net->addInterface(kAdapter, "Orlinq", 5);
      auto inst = fx.instance();
      const auto before = fx.net->state;
      int seen = 0;
      if (n == 0) fx.adapters->failOpen = Error("Error creating interface: Access is denied.");
      fx.net->before = [&](const Call&) -> std::optional<Error> {
        if (++seen == n) return Error("fake failure");
        return std::nullopt;
      };
      // Some failures are outlived (a route or row that cannot be read is
      // passed over); whatever the start did, close takes it back.
      auto st = inst->start();
      const std::string what = st.ok() ? "started" : st.error().text();
      fx.net->before = nullptr;
      (void)inst->close();
      auto after = fx.net->state;
      if (existing) {
        // A kept adapter keeps the settings the engine gives it for good
        // (its MTU is given back).
        auto* tun = after.find(Luid{kAdapter});
        ASSERT_TRUE(tun);
        for (auto& [f, row] : tun->ip) {
          const auto& was = before.interfaces.back().ip.at(f);
          row.routerDiscovery = was.routerDiscovery;
          row.dadTransmits = was.dadTransmits;
          row.useAutomaticMetric = was.useAutomaticMetric;
          row.metric = was.metric;
        }
        tun->dnsRegistration = true;
        tun->dns = before.interfaces.back().dns;
      }
      EXPECT_EQ(after, before) << "existing " << existing << ", failing call " << n << ": " << what;
      EXPECT_EQ(fx.adapters->open_, 0) << n;
      EXPECT_EQ(fx.net->state.filterSessions, 0) << n;
      EXPECT_TRUE(fx.row(kEth, Family::v4).weakHostSend) << n;
    }
  }
}

TEST(WindowsHostEngine, ANewAdapterIsConfiguredAgainEverySecondWhileWindowsReportsItNotFound) {
  struct Case {
    int unknownFor;  // seconds before Windows knows the adapter
    bool starts;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{15, true}, Case{16, false}}) {
    Fixture fx;
    int elapsed = 0;
    fx.host = std::make_shared<WindowsHost>(fx.net, fx.adapters, [&](std::chrono::milliseconds d) {
      fx.pauses.push_back(d);
      elapsed += int(d.count() / 1000);
    });
    const auto before = fx.net->state;
    fx.net->before = [&](const Call& call) -> std::optional<Error> {
      if (call.op != Op::AddFilter && call.luid.value == kAdapter && elapsed < c.unknownFor)
        return net::testutil::notFoundError();
      return std::nullopt;
    };
    auto inst = fx.instance();
    auto st = inst->start();
    EXPECT_EQ(st.ok(), c.starts) << c.unknownFor;
    const int expectedPauses = std::min(c.unknownFor, TunInbound::kConfigureRetries);
    EXPECT_EQ(fx.pauses, std::vector<std::chrono::milliseconds>(std::size_t(expectedPauses), std::chrono::milliseconds(1000)));
    if (c.starts) {
      EXPECT_EQ(fx.net->state.addresses.size(), 1u);
      EXPECT_EQ(routesOn(fx.net->state, kAdapter).size(), 2u);
    } else {
      EXPECT_NE(st.error().text().find(net::testutil::kNotFound), std::string::npos) << st.error().text();
    }
    fx.net->before = nullptr;
    (void)inst->close();
    EXPECT_EQ(fx.net->state, before) << c.unknownFor;
  }
}

// IPv6 off on the host, or unbound from the adapter: the adapter's IPv6 row
// answers "not found" once its IPv4 row reads. The engine starts on IPv4
// with one log line, and closing leaves the host as it was.
TEST(WindowsHostEngine, AnAdapterWithoutIpv6StartsAndClosesCleanly) {
  Fixture fx;
  fx.adapters->ipv6 = false;
  const auto before = fx.net->state;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  auto inst = fx.instance();
  auto st = inst->start();
  log::setSink(nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  const auto* tun = fx.net->state.find(Luid{kAdapter});
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->ip.count(Family::v6), 0u);
  EXPECT_EQ(fx.row(kAdapter, Family::v4).mtu, 1400u);
  EXPECT_FALSE(fx.row(kAdapter, Family::v4).routerDiscovery);
  EXPECT_EQ(tun->dns.at(Family::v4).nameServer, "1.1.1.1");
  EXPECT_EQ(tun->dns.count(Family::v6), 0u);
  EXPECT_EQ(routesOn(fx.net->state, kAdapter),
            (std::vector<net::testutil::FakeRoute>{{Luid{kAdapter}, *parsePrefix("0.0.0.0/0"), *parseIP("0.0.0.0"), 0}}));
  EXPECT_TRUE(fx.pauses.empty()) << "an adapter without IPv6 is not one Windows does not know yet";
  // The adapter without IPv6, the steps left out, and (Ethernet has an IPv6
  // default route) IPv6 blocked beside the adapter by filters of their own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("no IPv6"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("IPv6 is off on tun"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("IPv6 is blocked outside the tunnel"), std::string::npos) << lines[2];
  EXPECT_TRUE(std::any_of(fx.net->state.sublayers.begin(), fx.net->state.sublayers.end(),
                          [](const auto& l) { return l.key == net::kIpv6FilterSublayer; }));
  EXPECT_EQ(std::count_if(fx.net->state.filters.begin(), fx.net->state.filters.end(),
                          [](const FakeFilter& f) { return f.rule.name == "Orlinq IPv6 outside the tunnel"; }),
            2);
  ASSERT_TRUE(inst->close().ok());
  EXPECT_EQ(fx.net->state, before);
}

TEST(WindowsHostEngine, AnExistingAdapterIsKeptAndStripped) {
  Fixture fx;
  auto& old = fx.net->addInterface(kAdapter, "Orlinq", 5);
  old.dns[Family::v4] = {"9.9.9.9", "corp.example", false};
  fx.net->state.addresses.push_back({Luid{kAdapter}, *parsePrefix("169.254.77.5/16")});
  fx.net->state.addresses.push_back({Luid{kAdapter}, *parsePrefix("fe80::5/64")});
  auto inst = fx.instance();
  ASSERT_TRUE(inst->start().ok());
  // The gateway is its only IPv4 address; its IPv6 link-local one stays.
  std::vector<std::string> addresses;
  for (const auto& a : fx.net->state.addresses) addresses.push_back(a.address.str());
  EXPECT_EQ(addresses, (std::vector<std::string>{"fe80::5/64", "169.254.10.1/30"}));
  ASSERT_TRUE(inst->close().ok());

  const auto* tun = fx.net->state.find(Luid{kAdapter});
  ASSERT_TRUE(tun) << "an adapter that was there before stays";
  EXPECT_EQ(fx.adapters->open_, 0);
  EXPECT_TRUE(routesOn(fx.net->state, kAdapter).empty());
  addresses.clear();
  for (const auto& a : fx.net->state.addresses) addresses.push_back(a.address.str());
  EXPECT_EQ(addresses, (std::vector<std::string>{"fe80::5/64"}));
  EXPECT_EQ(tun->dns.at(Family::v4).nameServer, "");
  EXPECT_EQ(tun->dns.at(Family::v4).searchList, "");
  EXPECT_EQ(fx.net->state.filters.size(), 0u);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helper killed while up, and started again: what the system drops with
// the process (the dynamic filter session, the change notification and, as
// Wintun does, the adapter it made) is gone; the journal names the rest,
// and replaying it leaves the host as before the start. Should the adapter
// outlive the process, its routes, address and DNS servers go too.
TEST(WindowsHostEngine, AJournalLeftByAKilledHelperIsReplayedToTheHostAsBefore) {
  for (bool adapterOutlives : {false, true}) {
    SCOPED_TRACE(adapterOutlives ? "the adapter outlives the process" : "the adapter goes with the process");
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("proxy-journal-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "host-journal").string();
    Fixture fx;
    auto journal = std::make_shared<net::Journal>();
    journal->start(file);
    fx.host = std::make_shared<WindowsHost>(fx.net, fx.adapters, [](std::chrono::milliseconds) {}, journal);
    const auto before = fx.net->state;

    // Each change is in the file before the call that makes it.
    std::vector<std::string> unrecorded;
    fx.net->before = [&](const Call& c) -> std::optional<Error> {
      const std::string text = readFile(file);
      const bool weakHost = c.op == Op::SetIpInterface && c.luid.value == kEth;
      if ((c.op == Op::AddRoute && text.find("route 1280 ") == std::string::npos) ||
          (c.op == Op::AddUnicastAddress && text.find("address 1280 169.254.10.1/30") == std::string::npos) ||
          (c.op == Op::SetInterfaceDnsSettings && text.find("dns 1280 ipv4") == std::string::npos) ||
          (weakHost && text.find("weakhost-off 256 ") == std::string::npos))
        unrecorded.push_back(std::to_string(int(c.op)));
      return std::nullopt;
    };
    auto inst = fx.instance();
    ASSERT_TRUE(inst->start().ok());
    fx.net->before = nullptr;
    EXPECT_TRUE(unrecorded.empty());
    EXPECT_EQ(readFile(file),
              "orlinq host journal 1\n"
              "route 1280 0.0.0.0/0 0.0.0.0\n"
              "route 1280 ::/0 ::\n"
              "weakhost-off 256 ipv4\n"
              "weakhost-off 256 ipv6\n"
              "dns 1280 ipv4\n"
              "dns 1280 ipv6\n"
              "address 1280 169.254.10.1/30\n");

    // Killed: the host and the file as they are now, less what the system drops.
    auto killed = fx.net->state;
    const std::string left = readFile(file);
    killed.sublayers.clear();
    killed.filters.clear();
    killed.filterSessions = 0;
    killed.watches = 0;
    if (!adapterOutlives) killed = killed.without(Luid{kAdapter});
    ASSERT_TRUE(inst->close().ok());
    EXPECT_FALSE(std::filesystem::exists(file)) << "a clean close leaves no journal";
    fx.net->state = killed;
    std::ofstream(file, std::ios::binary) << left;

    fx.net->calls.clear();
    auto undone = net::replayJournal(*fx.net, file);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(*undone, adapterOutlives ? 7 : 2);
    EXPECT_FALSE(std::filesystem::exists(file));
    auto expected = before;
    if (adapterOutlives) {
      // The adapter stays as a kept one does: stripped, with its settings.
      expected.interfaces.push_back(*killed.find(Luid{kAdapter}));
      expected.interfaces.back().dns[Family::v4].nameServer = "";
      expected.interfaces.back().dns[Family::v6].nameServer = "";
    }
    EXPECT_EQ(fx.net->state, expected);
    // The order: routes, then the settings last made first.
    std::vector<std::string> order;
    for (const Call& c : fx.net->calls) {
      const std::string what = c.op == Op::DeleteRoute               ? "route"
                               : c.op == Op::SetIpInterface          ? "weak host on"
                               : c.op == Op::DeleteUnicastAddress    ? "address"
                               : c.op == Op::SetInterfaceDnsSettings ? "dns"
                                                                     : "";
      if (!what.empty() && (order.empty() || order.back() != what)) order.push_back(what);
    }
    const std::vector<std::string> want =
        adapterOutlives ? std::vector<std::string>{"route", "address", "dns", "weak host on"}
                        : std::vector<std::string>{"weak host on"};
    EXPECT_EQ(order, want);
    std::filesystem::remove_all(dir);
  }
}

TEST(WindowsHostEngine, TheBindingFollowsTheBestDefaultRoute) {
  Fixture fx;
  // The engine's adapter and its default route (metric 0) never count, by
  // its LUID: Windows has renamed it here, as it does on a name collision.
  auto tun = fx.host->openTun("Orlinq");
  ASSERT_TRUE(tun.ok());
  net::testutil::FakeInterface* adapter = fx.net->state.find(Luid{kAdapter});
  adapter->name = "Orlinq 2";
  for (auto& [f, row] : adapter->ip) row.metric = 0;
  fx.net->addRouteRow(kAdapter, "0.0.0.0/0", "0.0.0.0", 0);
  OutboundInterface out("Orlinq", *fx.host);
  ASSERT_TRUE(out.start().ok());
  ASSERT_TRUE(out.bind(7, *parseIP("192.0.2.1")).ok());
  ASSERT_TRUE(out.bind(8, *parseIP("2001:db8::1")).ok());
  ASSERT_TRUE(out.bind(9, *parseIP("127.0.0.1")).ok());  // loopback stays unbound
  ASSERT_TRUE(out.bind(10, *parseIP("::1")).ok());
  const std::uint32_t eth = fx.net->state.find(Luid{kEth})->ifIndex, wlan = fx.net->state.find(Luid{kWlan})->ifIndex;
  EXPECT_EQ(fx.net->socketOptions,
            (std::vector<net::testutil::SocketOption>{{7, Family::v4, eth}, {8, Family::v6, eth}}));

  // Ethernet's route gets worse than Wi-Fi's: the binding and the strong
  // host sending move.
  for (auto& r : fx.net->state.routes)
    if (r.luid.value == kEth) r.metric = 100;
  fx.net->notifyChange();
  ASSERT_TRUE(out.bind(11, *parseIP("192.0.2.1")).ok());
  EXPECT_EQ(fx.net->socketOptions.back(), (net::testutil::SocketOption{11, Family::v4, wlan}));
  EXPECT_TRUE(fx.row(kEth, Family::v4).weakHostSend);
  EXPECT_FALSE(fx.row(kWlan, Family::v4).weakHostSend);

  // Wi-Fi goes down: back to Ethernet; then no interface is left at all.
  fx.net->state.find(Luid{kWlan})->operStatus = 2;
  fx.net->notifyChange();
  EXPECT_EQ(out.current()->id, kEth);
  fx.net->state.find(Luid{kEth})->operStatus = 2;
  fx.net->notifyChange();
  EXPECT_EQ(out.bind(12, *parseIP("192.0.2.1")).error().text(), "no physical interface with a default route");

  ASSERT_TRUE(out.close().ok());
  EXPECT_EQ(fx.net->state.watches, 0);
  EXPECT_TRUE(fx.row(kEth, Family::v4).weakHostSend);
  EXPECT_TRUE(fx.row(kWlan, Family::v4).weakHostSend);
}

TEST(WindowsHostEngine, BestDefaultInterfaceAddsRouteAndInterfaceMetrics) {
  struct Case {
    const char* name;
    std::uint32_t ethRoute, ethIface, wlanRoute, wlanIface;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"route metric decides", 10, 15, 40, 15, kEth},
      {"interface metric decides", 10, 50, 40, 5, kWlan},
      {"a tie goes to the first in table order", 20, 20, 20, 20, kEth},
  };
  for (const Case& c : cases) {
    Fixture fx;
    for (auto& r : fx.net->state.routes) r.metric = r.luid.value == kEth ? c.ethRoute : c.wlanRoute;
    for (auto& [f, row] : fx.net->state.find(Luid{kEth})->ip) row.metric = c.ethIface;
    for (auto& [f, row] : fx.net->state.find(Luid{kWlan})->ip) row.metric = c.wlanIface;
    auto best = fx.host->bestDefaultInterface("Orlinq");
    ASSERT_TRUE(best.ok()) << c.name;
    ASSERT_TRUE(*best) << c.name;
    EXPECT_EQ((*best)->id, *c.want) << c.name;
    EXPECT_EQ((*best)->name, *c.want == kEth ? "Ethernet" : "Wi-Fi") << c.name;
  }
}

}  // namespace
}  // namespace orlinq::proxy
