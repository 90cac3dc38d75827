// "up" with "xray" through the helper's control socket, on the wire. Three
// namespaces: "c" runs the helper (the user's host: a veth with the default
// route), "s" runs Debian's v2ray as the VLESS server (reached through the
// default gateway, so only the engine's socket binding keeps that
// connection off the adapter's routes) and routes to "f", which holds the
// test targets; 10.77.2.128/25 is sent as a local range.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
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

class XrayUpNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !haveTool("v2ray") || !haveTool("curl") || !haveTool("python3")) {
      skip_ = "needs root, v2ray, curl and python3";
      return;
    }
    tag_ = testutil::uniqueTag("oxu");
    dir_ = "/tmp/" + tag_;
    sh("rm -rf " + dir_ + " && mkdir -p " + dir_);
    c_ = new Namespace(ns('c'));
    s_ = new Namespace(ns('s'));
    f_ = new Namespace(ns('f'));
    // No duplicate detection on the client's veth (made after this, it takes
    // the default): a link-local address still tentative would make the
    // snapshots taken before and after differ.
    const bool made =
        c_->steps({inC("sysctl -qw net.ipv6.conf.default.accept_dad=0")}) &&
        addVeth({*c_, tag_ + "c0", {"10.77.1.1/24"}}, {*s_, tag_ + "s0", {"10.77.1.2/24"}}) &&
        addVeth({*s_, tag_ + "s1", {"10.77.2.1/24"}}, {*f_, tag_ + "f0", {"10.77.2.2/24", "10.77.2.130/24"}}) &&
        s_->steps({"ip -n " + s_->name() + " addr add 10.77.3.2/32 dev lo",
                   s_->exec() + "sysctl -qw net.ipv4.ip_forward=1"}) &&
        c_->steps({"ip -n " + c_->name() + " route add default via 10.77.1.2"}) &&
        f_->steps({"ip -n " + f_->name() + " route add default via 10.77.2.1"});
    if (!made) {
      skip_ = "setup failed: " + c_->error() + s_->error() + f_->error();
      return;
    }
    far_ = new Process({"ip", "netns", "exec", f_->name(), "python3", FAR_SERVERS, "10.77.2.2", "10.77.2.130"},
                       dir_ + "/far.log");
    server_ = new V2rayServer(*s_, testutil::vlessServerConfig("10.77.3.2", 10086, kId), dir_);
    if (!server_->ok()) {
      skip_ = server_->error();
      return;
    }
    // Both servers answer before the helper starts.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = sh(inC("curl -s -m 1 http://10.77.2.2:8080/whoami")).status == 0 &&
              sh(inC("python3 -c 'import socket; socket.create_connection((\"10.77.3.2\", 10086), 1)'"))
                      .status == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) skip_ = "servers did not start";
  }

  static void TearDownTestSuite() {
    delete server_;
    delete far_;
    delete f_;
    delete s_;
    delete c_;
    server_ = nullptr;
    far_ = nullptr;
    c_ = s_ = f_ = nullptr;
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string ns(char side) { return tag_ + side; }
  static std::string inC(const std::string& cmd) { return "ip netns exec " + ns('c') + " " + cmd; }

  // What "down" and a stop must leave exactly as it was. The queueing
  // discipline is left out: the kernel attaches one the first time a link
  // comes up and keeps it when the link goes down again.
  static std::string hostState() {
    return sh(inC("sh -c 'ip -j route show table all; ip -j addr; ip -j link' | "
                   "sed 's/\"qdisc\":\"[a-z_]*\",//g'"))
        .text;
  }

  // The helper in "c", and a client on its socket once it listens.
  struct Helper {
    Process process;
    std::optional<LineClient> client;
  };
  static std::unique_ptr<Helper> startHelper() {
    auto h = std::make_unique<Helper>();
    h->process = Process({"ip", "netns", "exec", ns('c'), "env", "ProgramData=" + dir_, HELPER_EXE},
                         dir_ + "/helper.log");
    const std::string sock = dir_ + "/Orlinq/helper.sock";
    for (int i = 0; i < 200 && !h->client; ++i) {
      if (auto conn = connectLocal(sock)) h->client.emplace(std::move(*conn));
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return h;
  }

  static std::string upRequest() {
    return R"({"cmd":"up","engine":"xray","outbound":{"protocol":"vless","settings":)"
           R"({"address":"10.77.3.2","port":10086,"id":")" + std::string(kId) +
           R"(","encryption":"none"},"streamSettings":{"network":"tcp","security":"none"}},)"
           R"("local":{"v4":["10.77.2.128/25"],"v6":[]}})";
  }

  static std::string curl(const std::string& url) {
    auto r = sh(inC("curl -s -m 10 " + url));
    return r.status == 0 ? r.text : "curl failed (" + std::to_string(r.status) + "): " + r.text;
  }

  // The adapter's received and sent bytes as the kernel counts them.
  static std::pair<uint64_t, uint64_t> adapterBytes() {
    auto r = sh(inC("cat /sys/class/net/Orlinq/statistics/rx_bytes "
                     "/sys/class/net/Orlinq/statistics/tx_bytes"));
    uint64_t rx = 0, tx = 0;
    std::sscanf(r.text.c_str(), "%lu %lu", &rx, &tx);
    return {rx, tx};
  }

  static inline std::string skip_, tag_, dir_;
  static inline Namespace *c_ = nullptr, *s_ = nullptr, *f_ = nullptr;
  static inline V2rayServer* server_ = nullptr;
  static inline Process* far_ = nullptr;
};

uint64_t member(const std::string& json, const std::string& name) {
  auto at = json.find("\"" + name + "\":");
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + name.size() + 3));
}

TEST_F(XrayUpNetns, UpCarriesTrafficAndDownLeavesTheHostAsBefore) {
  const std::string before = hostState();
  ASSERT_NE(before.find(R"("dst":"default","gateway":"10.77.1.2")"), std::string::npos) << before;
  auto helper = startHelper();
  ASSERT_TRUE(helper->client) << sh("cat " + dir_ + "/helper.log").text;
  auto& client = *helper->client;

  std::string up = client.ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up << sh("cat " + dir_ + "/helper.log").text;
  EXPECT_NE(up.find(R"("up":true)"), std::string::npos) << up;

  // The adapter, its address and the routes that draw everything in.
  EXPECT_NE(sh(inC("ip -o addr show dev Orlinq")).text.find("inet 169.254.10.1/30"), std::string::npos);
  EXPECT_EQ(sh(inC("ip -o link show dev Orlinq")).text.find("mtu 1400") != std::string::npos, true);
  for (const char* route : {"0.0.0.0/1", "128.0.0.0/1"})
    EXPECT_NE(sh(inC(std::string("ip route show ") + route + " dev Orlinq")).text, "") << route;
  for (const char* route : {"::/1", "8000::/1"})
    EXPECT_NE(sh(inC(std::string("ip -6 route show ") + route + " dev Orlinq")).text, "") << route;

  // The routes send the server's address into the adapter; the engine's own
  // connection to it still leaves by the veth, or nothing below would pass.
  EXPECT_NE(sh(inC("ip route get 10.77.3.2")).text.find("dev Orlinq"), std::string::npos);
  // Through the server the far side sees the server's address; a local
  // range goes direct and the far side sees the client's own.
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  {
    // While a transfer runs, its connection to the server is bound to the veth.
    Process slow({"ip", "netns", "exec", ns('c'), "curl", "-s", "-o", "/dev/null", "--limit-rate",
                  "200K", "http://10.77.2.2:8080/blob?n=10000000"},
                 dir_ + "/slow.log");
    std::string sockets;
    for (int i = 0; i < 50 && sockets.find("%" + tag_ + "c0") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sockets = sh(inC("ss -tnH state established dst 10.77.3.2")).text;
    }
    EXPECT_NE(sockets.find("%" + tag_ + "c0"), std::string::npos) << sockets;
  }

  // A download each way arrives whole.
  auto want = sh("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                  "\"); import far_servers, hashlib; "
                  "print(hashlib.sha256(far_servers.pattern(8388608)).hexdigest())'");
  for (const char* host : {"10.77.2.2", "10.77.2.130"}) {
    auto got = sh(inC("sh -c 'curl -s -m 60 http://" + std::string(host) +
                       ":8080/blob?n=8388608 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text) << host;
  }

  // "status" reads the adapter's counters.
  auto low = adapterBytes();
  std::string status = client.ask(R"({"cmd":"status"})");
  auto high = adapterBytes();
  EXPECT_GE(member(status, "rx"), low.first) << status;
  EXPECT_LE(member(status, "rx"), high.first) << status;
  EXPECT_GE(member(status, "tx"), low.second) << status;
  EXPECT_LE(member(status, "tx"), high.second) << status;
  EXPECT_GT(low.first, 2 * 8388608u);

  std::string down = client.ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(hostState(), before);
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);
}

TEST_F(XrayUpNetns, StopWhileUpLeavesTheHostAsBefore) {
  const std::string before = hostState();
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  std::string up = helper->client->ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up;
  // A transfer still running when the stop comes.
  Process transfer({"ip", "netns", "exec", ns('c'), "curl", "-s", "-o", "/dev/null", "--limit-rate",
                    "1M", "http://10.77.2.2:8080/blob?n=100000000"},
                   dir_ + "/transfer.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(helper->process.stop(SIGTERM), 0) << sh("cat " + dir_ + "/helper.log").text;
  EXPECT_EQ(hostState(), before);
}

// REALITY toward the test REALITY server in "s": without a flow it relays
// the clients it accepts to v2ray's plain VLESS inbound; with the Vision
// flow it serves the flow itself and refuses a client that does not speak it.
TEST_F(XrayUpNetns, UpWithRealityCarriesTraffic) {
  auto made = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                 "-subj /CN=vless.test -keyout " + dir_ + "/site.key -out " + dir_ + "/site.pem 2>&1");
  ASSERT_EQ(made.status, 0) << made.text;
  const struct {
    std::string flow;  // as the client sends it in "settings"
    std::vector<std::string> serves;
    std::string served;  // what the server logs of the download, if anything
  } cases[] = {{"", {"--backend", "10.77.3.2:10086"}, ""},
               {R"(,"flow":"xtls-rprx-vision")", {"--vision", kId},
                "vision: served (tcp 10.77.2.2:8080) with the Vision flow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serves[0]);
    std::vector<std::string> argv = {"ip", "netns", "exec", ns('s'), REALITY_SERVER, "--listen", "10.77.3.2:11443",
                                     "--key", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
                                     "--short-id", "6ba85179e30d4fc2", "--site-cert", dir_ + "/site.pem",
                                     "--site-key", dir_ + "/site.key", "--site-log", dir_ + "/site.log"};
    argv.insert(argv.end(), c.serves.begin(), c.serves.end());
    sh("rm -f " + dir_ + "/reality.log");
    Process reality(argv, dir_ + "/reality.log");
    for (int i = 0; i < 100 && sh("grep -q ready " + dir_ + "/reality.log").status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string before = hostState();
    auto helper = startHelper();
    ASSERT_TRUE(helper->client);
    std::string up = helper->client->ask(
        R"({"cmd":"up","engine":"xray","outbound":{"protocol":"vless","settings":)"
        R"({"address":"10.77.3.2","port":11443,"id":")" + std::string(kId) +
        R"(","encryption":"none")" + c.flow + R"(},"streamSettings":{"network":"tcp","security":"reality",)"
        R"("realitySettings":{"serverName":"vless.test","fingerprint":"chrome",)"
        R"("publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw","shortId":"6ba85179e30d4fc2"}}},)"
        R"("local":{"v4":["10.77.2.128/25"],"v6":[]}})");
    ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up << sh("cat " + dir_ + "/helper.log").text;
    EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
    auto want = sh("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                   "\"); import far_servers, hashlib; "
                   "print(hashlib.sha256(far_servers.pattern(8388608)).hexdigest())'");
    auto got = sh(inC("sh -c 'curl -s -m 60 http://10.77.2.2:8080/blob?n=8388608 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text);
    const std::string log = sh("cat " + dir_ + "/reality.log").text;
    EXPECT_NE(log.find("authenticated"), std::string::npos) << log;
    EXPECT_EQ(log.find("vision: vless"), std::string::npos) << log;
    if (!c.served.empty()) {
      EXPECT_NE(log.find(c.served), std::string::npos) << log;
    }
    std::string down = helper->client->ask(R"({"cmd":"down"})");
    EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
    EXPECT_EQ(hostState(), before);
    EXPECT_EQ(helper->process.stop(SIGTERM), 0);
  }
}

// SIGKILL while up, then the helper started again on the same data folder
// (as the service manager does): the host is as before, "up" works again
// and "down" leaves the host as before.
TEST_F(XrayUpNetns, ARestartAfterAKillLeavesTheHostAsBefore) {
  const std::string before = hostState();
  {
    auto helper = startHelper();
    ASSERT_TRUE(helper->client);
    std::string up = helper->client->ask(upRequest());
    ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up;
    EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
    helper->process.stop(SIGKILL);
  }
  sh("rm -f " + dir_ + "/Orlinq/helper.sock");
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  EXPECT_EQ(hostState(), before);
  std::string up = helper->client->ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up << sh("cat " + dir_ + "/helper.log").text;
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  std::string down = helper->client->ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(hostState(), before);
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);
}

// Wi-Fi to Ethernet: a second uplink to "s" comes up, the first goes down
// and the default route moves to the second. The engine follows: traffic
// through the server and to the local range resumes within 10 s, without
// "down"/"up".
TEST_F(XrayUpNetns, UpFollowsTheDefaultRouteToASecondUplink) {
  const std::string c0 = tag_ + "c0", c2 = tag_ + "c2";
  ASSERT_TRUE(addVeth({*c_, c2, {"10.77.4.1/24"}}, {*s_, tag_ + "s2", {"10.77.4.2/24"}})) << c_->error();
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  std::string up = helper->client->ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up;
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");

  ASSERT_EQ(c_->ip("link set " + c0 + " down").status, 0);
  ASSERT_EQ(c_->ip("route add default via 10.77.4.2").status, 0);
  std::string through, direct;
  for (int i = 0; i < 10 && through != "10.77.2.1"; ++i) {
    through = sh(inC("curl -s -m 1 http://10.77.2.2:8080/whoami")).text;
    if (through != "10.77.2.1") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(through, "10.77.2.1") << sh("cat " + dir_ + "/helper.log").text;
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.4.1");  // the local range, by the new uplink
  std::string down = helper->client->ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);

  // The first uplink back as the other tests expect it.
  c_->ip("link del " + c2);
  c_->ip("link set " + c0 + " up");
  c_->ip("route replace default via 10.77.1.2");
}

// What the uplink carries while up: the connections to the server, the
// local range and link-local housekeeping, nothing else - not TCP or UDP
// "DNS" to an outside address, not IPv6.
TEST_F(XrayUpNetns, TheUplinkCarriesOnlyTheServerAndTheLocalRange) {
  if (!haveTool("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  std::string up = helper->client->ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up;
  const std::string pcap = dir_ + "/uplink.pcap";
  Process capture(
      {"ip", "netns", "exec", ns('c'), "tcpdump", "--immediate-mode", "-U", "-n", "-i", tag_ + "c0", "-w", pcap},
      dir_ + "/tcpdump.log");
  for (int i = 0; i < 100 && sh("grep -q 'listening on' " + dir_ + "/tcpdump.log").status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  sh(inC("timeout 2 bash -c 'echo > /dev/tcp/203.0.113.80/443'"));
  sh(inC("bash -c 'echo query > /dev/udp/8.8.8.8/53'"));
  sh(inC("ping -6 -c 1 -W 1 2001:db8::80"));
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last packets reach the file
  capture.stop(SIGINT);

  auto read = [&](const std::string& filter) {
    return sh("tcpdump -n -r " + pcap + " '" + filter + "' 2>/dev/null | cat").text;
  };
  EXPECT_EQ(read("not arp and not (tcp and host 10.77.3.2 and port 10086) and not host 10.77.2.130 and "
                 "not (ip6 and (src net fe80::/10 or dst net ff02::/16))"),
            "");
  EXPECT_NE(read("tcp and host 10.77.3.2 and port 10086"), "") << sh("cat " + dir_ + "/tcpdump.log").text;
  EXPECT_NE(read("host 10.77.2.130"), "");
  std::string down = helper->client->ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);
}

// A host with IPv6 turned off: "up" leaves the IPv6 steps out and carries
// IPv4; "down" leaves the host as before.
TEST_F(XrayUpNetns, UpOnAHostWithoutIPv6CarriesIPv4) {
  ASSERT_EQ(sh(inC("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1")).status, 0);
  const std::string before = hostState();
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  std::string up = helper->client->ask(upRequest());
  EXPECT_NE(up.find(R"("ok":true)"), std::string::npos) << up << sh("cat " + dir_ + "/helper.log").text;
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  std::string down = helper->client->ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(hostState(), before);
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);
  const std::string log = sh("cat " + dir_ + "/helper.log").text;
  EXPECT_NE(log.find("IPv6 is off on tun"), std::string::npos) << log;
  sh(inC("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0"));
}

TEST_F(XrayUpNetns, AnAdapterThatExistedStaysStripped) {
  ASSERT_EQ(sh(inC("ip tuntap add mode tun name Orlinq")).status, 0);
  const std::string before = hostState();
  auto helper = startHelper();
  ASSERT_TRUE(helper->client);
  std::string up = helper->client->ask(upRequest());
  ASSERT_NE(up.find(R"("ok":true)"), std::string::npos) << up;
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  std::string down = helper->client->ask(R"({"cmd":"down"})");
  EXPECT_NE(down.find(R"("up":false)"), std::string::npos) << down;
  EXPECT_EQ(hostState(), before);
  EXPECT_EQ(helper->process.stop(SIGTERM), 0);
  sh(inC("ip tuntap del mode tun name Orlinq"));
}

}  // namespace
}  // namespace orlinq
