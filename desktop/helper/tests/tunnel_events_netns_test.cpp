// What a laptop meets while a tunnel is up, for both engines, on the wire.
// Three namespaces: "c" runs the helper (the user's host, with two uplinks
// to the router), "r" is the router, "s" the server side: wireguard-go for
// "awg" or Debian's v2ray as the VLESS server for "xray", and the test
// target on 10.79.3.1, which the router cannot reach directly (so only the
// tunnel carries traffic to it). Each case brings the tunnel up, shows
// traffic through it, lets one event happen, shows that the event cut the
// traffic, and then waits a bounded time for traffic to pass again with no
// "down"/"up". The client's first uplink has IPv6 too, with a default route
// to the router, which answers on 2001:db8:79::1.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "helper/host/tests/client.h"
#include "testutil/netns.h"
#include "testutil/v2ray.h"

namespace orlinq {
namespace {

using testutil::addVeth;
using testutil::haveTool;
using testutil::LineClient;
using testutil::Namespace;
using testutil::Process;
using testutil::sh;
using testutil::V2rayServer;

const char* kId = "5783a3e7-e373-51cd-8642-c83782b807c5";

enum class Engine { Awg, Xray };

enum class Happening {
  Outage,         // the router's link to the server side drops everything
  Freeze,         // the helper stopped (SIGSTOP), as in a laptop's sleep
  ServerRestart,  // the server process stopped and started again
  UplinkChange,   // the first uplink down, the default route by the second
};

struct Event {
  const char* name;
  Happening what;
  int holdSeconds;  // how long the event lasts before it ends
  // How long traffic may take to pass again once the event ended, per
  // engine. AWG after a server restart waits for the WireGuard timers
  // (10 s keepalive, 5 s rekey) before its next handshake.
  int awgWithin, xrayWithin;
};

const Event kEvents[] = {
    {"OutageBeyondTheRouter", Happening::Outage, 20, 10, 10},
    {"HelperFrozen", Happening::Freeze, 30, 10, 10},
    {"ServerRestart", Happening::ServerRestart, 0, 25, 5},
    {"DefaultRouteToASecondUplink", Happening::UplinkChange, 0, 10, 10},
};

struct Case {
  Engine engine;
  Event event;
};

void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::Awg ? "awg" : "xray"); }

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.engine == Engine::Awg ? "awg, " : "xray, ") << c.event.name;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The namespaces, the servers and the helper, for the engine `engine()`.
class TunnelNetns : public ::testing::Test {
 protected:
  virtual Engine engine() const = 0;

  // Everything up to a running helper; the tunnel is not up yet.
  void prepare() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    const bool awg = engine() == Engine::Awg;
    for (const char* tool : awg ? std::vector<const char*>{"ip", "curl", "python3", "wg", "wireguard-go"}
                                : std::vector<const char*>{"ip", "curl", "python3", "v2ray"})
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    tag_ = testutil::uniqueTag("oev");
    dir_ = "/tmp/" + tag_;
    sh("rm -rf " + dir_ + " && mkdir -p " + dir_);
    c_ = std::make_unique<Namespace>(tag_ + "c");
    r_ = std::make_unique<Namespace>(tag_ + "r");
    s_ = std::make_unique<Namespace>(tag_ + "s");
    const bool made =
        addVeth({*c_, tag_ + "c0", {"10.79.1.1/24", "fd00:79:1::1/64 nodad"}},
                {*r_, tag_ + "r0", {"10.79.1.2/24", "fd00:79:1::2/64 nodad"}}) &&
        addVeth({*c_, tag_ + "c2", {"10.79.4.1/24"}}, {*r_, tag_ + "r2", {"10.79.4.2/24"}}) &&
        addVeth({*r_, tag_ + "r1", {"10.79.2.1/24"}}, {*s_, tag_ + "s0", {"10.79.2.2/24"}}) &&
        r_->steps({r_->exec() + "sysctl -qw net.ipv4.ip_forward=1"}) &&
        s_->steps({"ip -n " + s_->name() + " addr add 10.79.3.1/32 dev lo",
                   "ip -n " + s_->name() + " route add default via 10.79.2.1"}) &&
        r_->steps({"ip -n " + r_->name() + " addr add 2001:db8:79::1/128 dev lo"}) &&
        c_->steps({"ip -n " + c_->name() + " route add default via 10.79.1.2",
                   "ip -n " + c_->name() + " -6 route add default via fd00:79:1::2"});
    ASSERT_TRUE(made) << c_->error() << r_->error() << s_->error();
    far_ = Process({"ip", "netns", "exec", s_->name(), "python3", FAR_SERVERS, "10.79.3.1"}, dir_ + "/far.log");
    ASSERT_TRUE(eventually([&] { return s_->run("curl -s -m 1 http://10.79.3.1:8080/whoami").status == 0; }));
    startServer();
    startHelper();
  }

  void up() {
    const std::string answer = client_->ask(upRequest());
    ASSERT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer << log("helper.log");
  }

  void TearDown() override {
    if (helper_.running()) ::kill(helper_.pid(), SIGCONT);
    helper_.stop();
    client_.reset();
    wg_.stop();
    v2ray_.reset();
    far_.stop();
    s_.reset();
    r_.reset();
    c_.reset();
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  }

  std::string log(const std::string& name) const { return sh("cat " + dir_ + "/" + name).text; }

  void startServer() {
    if (engine() == Engine::Xray) {
      v2ray_.emplace(*s_, testutil::vlessServerConfig("10.79.2.2", 10086, kId), dir_);
      ASSERT_TRUE(v2ray_->ok()) << v2ray_->error();
      return;
    }
    // A restarted server keeps its keys.
    if (clientKey_.empty()) {
      std::ofstream(dir_ + "/server.key") << trim(sh("wg genkey").text) << "\n";
      clientKey_ = trim(sh("wg genkey").text);
      serverPub_ = trim(sh("wg pubkey < " + dir_ + "/server.key").text);
    }
    const std::string iface = tag_ + "w";
    wg_ = Process({"ip", "netns", "exec", s_->name(), "wireguard-go", "-f", iface}, dir_ + "/wg.log");
    ASSERT_TRUE(eventually([&] { return sh("test -S /var/run/wireguard/" + iface + ".sock").status == 0; }));
    const std::string clientPub = trim(sh("echo " + clientKey_ + " | wg pubkey").text);
    ASSERT_TRUE(s_->steps({s_->exec() + "wg set " + iface + " private-key " + dir_ +
                               "/server.key listen-port 51820 peer " + clientPub + " allowed-ips 10.79.10.2/32",
                           "ip -n " + s_->name() + " addr add 10.79.10.1/24 dev " + iface,
                           "ip -n " + s_->name() + " link set " + iface + " up"}))
        << s_->error();
  }

  void stopServer() {
    if (engine() == Engine::Xray) v2ray_.reset();
    else wg_.stop();
  }

  void startHelper() {
    helper_ = Process({"ip", "netns", "exec", c_->name(), "env", "ProgramData=" + dir_, HELPER_EXE},
                      dir_ + "/helper.log");
    const std::string sock = dir_ + "/Orlinq/helper.sock";
    for (int i = 0; i < 200 && !client_; ++i) {
      if (auto conn = connectLocal(sock)) client_.emplace(std::move(*conn));
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(client_) << log("helper.log");
  }

  std::string upRequest() const {
    const std::string local = R"("local":{"v4":["10.79.5.0/24"],"v6":[]})";
    if (engine() == Engine::Xray)
      return R"({"cmd":"up","engine":"xray","outbound":{"protocol":"vless","settings":)"
             R"({"address":"10.79.2.2","port":10086,"id":")" + std::string(kId) +
             R"(","encryption":"none"},"streamSettings":{"network":"tcp","security":"none"}},)" + local + "}";
    return R"({"cmd":"up","engine":"awg","awg":{"private_key":")" + clientKey_ +
           R"(","address":"10.79.10.2/24","dns":"10.79.10.1","mtu":1420,"host":"10.79.2.2","port":51820,)"
           R"("server_public_key":")" + serverPub_ +
           R"(","awg":{"jc":"0","jmin":"0","jmax":"0","s1":"0","s2":"0","h1":"1","h2":"2","h3":"3","h4":"4"}},)" +
           local + "}";
  }

  // One request to the target through the tunnel: the address the target
  // saw is the tunnel's (AWG) or the server's own (the VLESS server
  // connects to it from the same host).
  bool passes() const {
    const std::string seen = c_->run("curl -s -m 2 http://10.79.3.1:8080/whoami").text;
    return seen == (engine() == Engine::Awg ? "10.79.10.2" : "10.79.3.1");
  }

  // Polls until traffic passes, for at most `seconds`.
  bool passesWithin(int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!passes()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  }

  std::string tag_, dir_, clientKey_, serverPub_;
  std::unique_ptr<Namespace> c_, r_, s_;
  Process far_, wg_, helper_;
  std::optional<V2rayServer> v2ray_;
  std::optional<LineClient> client_;
};

class TunnelEvents : public TunnelNetns, public ::testing::WithParamInterface<Case> {
 protected:
  Engine engine() const override { return GetParam().engine; }
  void SetUp() override {
    prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    up();
  }

  void begin(Happening what) {
    switch (what) {
      case Happening::Outage:
        // Dropped silently, as a broken link upstream does: no ICMP answer.
        ASSERT_EQ(r_->ip("route add blackhole 10.79.2.2/32").status, 0);
        break;
      case Happening::Freeze:
        ASSERT_EQ(::kill(helper_.pid(), SIGSTOP), 0);
        break;
      case Happening::ServerRestart:
        stopServer();
        break;
      case Happening::UplinkChange:
        ASSERT_EQ(c_->ip("link set " + tag_ + "c0 down").status, 0);
        break;
    }
  }

  void end(Happening what) {
    switch (what) {
      case Happening::Outage:
        ASSERT_EQ(r_->ip("route del blackhole 10.79.2.2/32").status, 0);
        break;
      case Happening::Freeze:
        ASSERT_EQ(::kill(helper_.pid(), SIGCONT), 0);
        break;
      case Happening::ServerRestart:
        startServer();
        break;
      case Happening::UplinkChange:
        ASSERT_EQ(c_->ip("route add default via 10.79.4.2").status, 0);
        break;
    }
  }
};

TEST_P(TunnelEvents, TrafficResumesWithoutTheUser) {
  const Case& c = GetParam();
  ASSERT_TRUE(passesWithin(10)) << "before the event\n" << log("helper.log");

  begin(c.event.what);
  EXPECT_FALSE(passes()) << "the event does not cut the traffic";
  std::this_thread::sleep_for(std::chrono::seconds(c.event.holdSeconds));
  end(c.event.what);

  const int within = c.engine == Engine::Awg ? c.event.awgWithin : c.event.xrayWithin;
  EXPECT_TRUE(passesWithin(within)) << "after the event\n"
                                    << c_->ip("route").text << log("helper.log");
  const std::string down = client_->ask(R"({"cmd":"down"})");
  EXPECT_EQ(down, testutil::kIdleStatus);
}

class TunnelWithoutIpv6 : public TunnelNetns, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const override { return GetParam(); }
  void SetUp() override {
    prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    // The adapter the helper makes has no IPv6; the uplink keeps its own.
    ASSERT_EQ(c_->run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1").status, 0);
  }
  // Three echoes, any answer counts: the first may wait on neighbour
  // discovery longer than a loaded machine gives one.
  bool ipv6Leaves() const { return c_->run("ping -6 -c 3 -i 0.2 -W 1 2001:db8:79::1").status == 0; }
  std::string unreachable() const { return c_->ip("-6 route show type unreachable").text; }
};

// IPv6 off on the tunnel's adapter only, while the host has an IPv6 default
// route by the uplink: the tunnel carries IPv4, and no IPv6 leaves beside
// it; the block goes with "down", and a helper killed while up leaves it to
// the next start, which removes it.
TEST_P(TunnelWithoutIpv6, NoIpv6LeavesBesideTheTunnel) {
  ASSERT_TRUE(ipv6Leaves()) << "IPv6 reaches the router before up";
  up();
  ASSERT_TRUE(passesWithin(10)) << log("helper.log");
  EXPECT_EQ(c_->run("cat /proc/sys/net/ipv6/conf/Orlinq/disable_ipv6").text, "1\n");
  EXPECT_FALSE(ipv6Leaves()) << c_->ip("-6 route").text;
  EXPECT_EQ(client_->ask(R"({"cmd":"down"})"), testutil::kIdleStatus);
  EXPECT_EQ(unreachable(), "");
  EXPECT_TRUE(ipv6Leaves()) << "IPv6 is back once down";

  up();
  EXPECT_FALSE(ipv6Leaves());
  helper_.stop(SIGKILL);
  client_.reset();
  EXPECT_NE(unreachable(), "") << "a killed helper leaves the block";
  sh("rm -f " + dir_ + "/Orlinq/helper.sock");
  startHelper();
  EXPECT_EQ(unreachable(), "") << log("helper.log");
  EXPECT_TRUE(ipv6Leaves());
}

INSTANTIATE_TEST_SUITE_P(Engines, TunnelWithoutIpv6, ::testing::Values(Engine::Awg, Engine::Xray),
                         [](const auto& info) { return std::string(info.param == Engine::Awg ? "Awg" : "Xray"); });

std::vector<Case> allCases() {
  std::vector<Case> out;
  for (Engine engine : {Engine::Awg, Engine::Xray})
    for (const Event& event : kEvents) out.push_back({engine, event});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Events, TunnelEvents, ::testing::ValuesIn(allCases()), [](const auto& info) {
  return std::string(info.param.engine == Engine::Awg ? "Awg" : "Xray") + info.param.event.name;
});

}  // namespace
}  // namespace orlinq
