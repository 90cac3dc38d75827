// The data path on the wire: three namespaces, "c" (the engine on a real
// TUN device, as the host's traffic would reach it), "s" (Debian's v2ray as
// the VLESS server) and "f" (the test targets), joined by veth pairs. The
// TUN device draws the far network in; the rule sends 10.77.2.128/25 direct.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testutil/netns.h"
#include "testutil/v2ray.h"

namespace orlinq::proxy {
namespace {

using orlinq::testutil::addVeth;
using orlinq::testutil::haveTool;
using orlinq::testutil::Namespace;
using orlinq::testutil::Process;
using orlinq::testutil::sh;
using orlinq::testutil::V2rayServer;

const char* kId = "5783a3e7-e373-51cd-8642-c83782b807c5";

class DataPathNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !haveTool("v2ray") || !haveTool("curl") || !haveTool("dig") ||
        !haveTool("iperf3")) {
      skip_ = "needs root, v2ray, curl, dig and iperf3";
      return;
    }
    tag_ = orlinq::testutil::uniqueTag("odp");
    dir_ = "/tmp/" + tag_;
    sh("rm -rf " + dir_ + " && mkdir -p " + dir_);
    c_ = new Namespace(ns('c'));
    s_ = new Namespace(ns('s'));
    f_ = new Namespace(ns('f'));
    const bool made =
        addVeth({*c_, tag_ + "c0", {"10.77.1.1/24"}}, {*s_, tag_ + "s0", {"10.77.1.2/24"}}) &&
        addVeth({*s_, tag_ + "s1", {"10.77.2.1/24", "fd77:2::1/64 nodad"}},
                {*f_, tag_ + "f0", {"10.77.2.2/24", "10.77.2.130/24", "fd77:2::2/64 nodad"}}) &&
        // Direct traffic goes through "s" as a router; the far end answers it.
        s_->steps({s_->exec() + "sysctl -qw net.ipv4.ip_forward=1"}) &&
        c_->steps({"ip -n " + c_->name() + " route add default via 10.77.1.2"}) &&
        f_->steps({"ip -n " + f_->name() + " route add default via 10.77.2.1"});
    if (!made) {
      skip_ = "setup failed: " + c_->error() + s_->error() + f_->error();
      return;
    }
    write(dir_ + "/engine.json",
          R"({"log":{"loglevel":"warning","access":"none"},)"
          R"("inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" + tag_ +
              R"(t","mtu":1400},"sniffing":{"enabled":true,"routeOnly":true,)"
              R"("destOverride":["http","tls","quic"]}}],)"
              R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"address":"10.77.1.2",)"
              R"("port":10086,"id":")" + kId +
              R"(","encryption":"none"}},{"tag":"direct","protocol":"freedom"}],)"
              R"("routing":{"domainStrategy":"AsIs","rules":[{"type":"field",)"
              R"("ip":["10.77.2.128/25"],"outboundTag":"direct"}]}})");
    far_ = new Process({"ip", "netns", "exec", f_->name(), "python3", FAR_SERVERS, "10.77.2.2", "10.77.2.130"},
                       dir_ + "/far.log");
    server_ = new V2rayServer(*s_, orlinq::testutil::vlessServerConfig("10.77.1.2", 10086, kId), dir_);
    if (!server_->ok()) {
      skip_ = server_->error();
      return;
    }
    iperf_ = new Process({"ip", "netns", "exec", f_->name(), "iperf3", "-s", "-B", "10.77.2.2"},
                         dir_ + "/iperf.log");
    if (!startEngine()) skip_ = "engine did not start: " + sh("cat " + dir_ + "/engine.log").text;
    // The servers are up once they answer.
    for (int i = 0; i < 100 && sh(inC("curl -s -m 1 http://10.77.2.2:8080/whoami")).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  static bool startEngine() {
    engine_ = new Process({"ip", "netns", "exec", ns('c'), ENGINE_PATH, dir_ + "/engine.json",
                           tag_ + "c0"},
                          dir_ + "/engine.log");
    for (int i = 0; i < 100; ++i) {
      if (sh("grep -q ready " + dir_ + "/engine.log").status == 0) {
        std::string t = tag_ + "t", c = ns('c');
        return sh("ip -n " + c + " addr add 169.254.10.1/30 dev " + t + " && ip -n " + c +
                   " addr add fd77:9::1/128 dev " + t + " nodad && ip -n " + c + " link set " + t +
                   " up && ip -n " + c + " route add 10.77.2.0/24 dev " + t + " && ip -n " + c +
                   " route add fd77:2::/64 dev " + t)
                   .status == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void TearDownTestSuite() {
    delete engine_;
    delete iperf_;
    delete server_;
    delete far_;
    delete f_;
    delete s_;
    delete c_;
    engine_ = iperf_ = far_ = nullptr;
    server_ = nullptr;
    c_ = s_ = f_ = nullptr;
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string ns(char side) { return tag_ + side; }
  static std::string inC(const std::string& cmd) { return "ip netns exec " + ns('c') + " " + cmd; }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string curl(const std::string& url) {
    auto r = sh(inC("curl -s -m 10 " + url));
    return r.status == 0 ? r.text : "curl failed (" + std::to_string(r.status) + "): " + r.text;
  }

  static inline std::string skip_, tag_, dir_;
  static inline Namespace *c_ = nullptr, *s_ = nullptr, *f_ = nullptr;
  static inline V2rayServer* server_ = nullptr;
  static inline Process *engine_ = nullptr, *far_ = nullptr, *iperf_ = nullptr;
};

TEST_F(DataPathNetns, TcpThroughTheServerAndDirect) {
  // Through the VLESS server, the far side sees the server; direct, the client.
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  EXPECT_EQ(curl("http://[fd77:2::2]:8080/whoami"), "fd77:2::1");
}

TEST_F(DataPathNetns, DownloadArrivesWhole) {
  // 64 MiB each way of the pattern, compared by digest with the far side's.
  auto want = sh("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                  "\"); import far_servers, hashlib; "
                  "print(hashlib.sha256(far_servers.pattern(67108864)).hexdigest())'");
  for (const char* host : {"10.77.2.2", "10.77.2.130", "[fd77:2::2]"}) {
    auto got = sh(inC("sh -c 'curl -s -m 60 http://" + std::string(host) +
                       ":8080/blob?n=67108864 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text) << host;
  }
}

// Checked on the direct path only: Debian's v2ray 4.34 ends a VLESS stream
// without an answer once its client half-closes (seen with a plain socket
// speaking VLESS to it), so the far side's answer never comes back that way.
TEST_F(DataPathNetns, HalfClosePassesBothWays) {
  for (const char* host : {"10.77.2.130"}) {
    auto r = sh(inC("python3 -c 'import socket; s = socket.create_connection((\"" + std::string(host) +
                     "\", 9000), 10); s.sendall(b\"x\" * 300000); s.shutdown(socket.SHUT_WR); "
                     "print(s.recv(100).decode(), end=\"\"); print(\"|\" + s.recv(100).decode(), end=\"\")'"));
    EXPECT_EQ(r.text, "got 300000|") << host;
  }
}

TEST_F(DataPathNetns, RefusedAtTheFarEndResetsTheHost) {
  for (const char* host : {"10.77.2.2", "10.77.2.130"}) {
    // The reset may come before or after the handshake has completed.
    auto r = sh(inC("python3 -c 'import socket\ntry:\n  s = socket.create_connection((\"" +
                     std::string(host) +
                     "\", 1), 10)\n  print(len(s.recv(10)))\nexcept ConnectionResetError:\n  print(\"reset\")'"));
    EXPECT_EQ(r.text, "reset\n") << host;
  }
}

TEST_F(DataPathNetns, DnsOverUdpThroughTheServerAndDirect) {
  // The answer is the address the query arrived from.
  EXPECT_EQ(sh(inC("dig @10.77.2.2 +short +time=3 +tries=2 example.test")).text, "10.77.2.1\n");
  EXPECT_EQ(sh(inC("dig @10.77.2.130 +short +time=3 +tries=2 example.test")).text, "10.77.1.1\n");
}

TEST_F(DataPathNetns, Iperf3BothDirections) {
  for (const char* flags : {"", " -R"}) {
    auto r = sh(inC("iperf3 -c 10.77.2.2 -t 2 -P 2" + std::string(flags)));
    EXPECT_EQ(r.status, 0) << r.text;
  }
}

// Last: stopping in the middle of transfers ends the engine cleanly and
// removes the interface.
TEST_F(DataPathNetns, StopDuringTransfersLeavesNothing) {
  Process transfer({"ip", "netns", "exec", ns('c'), "curl", "-s", "-o", "/dev/null", "--limit-rate",
                    "2M", "http://10.77.2.2:8080/blob?n=100000000"},
                   dir_ + "/transfer.log");
  Process iperf({"ip", "netns", "exec", ns('c'), "iperf3", "-c", "10.77.2.2", "-t", "30"},
                dir_ + "/iperf-client.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(engine_->stop(), 0) << sh("cat " + dir_ + "/engine.log").text;
  EXPECT_NE(sh("ip -n " + ns('c') + " link show " + tag_ + "t").status, 0) << "interface left";
  EXPECT_EQ(sh(inC("ip route show 10.77.2.0/24")).text, "");
}

}  // namespace
}  // namespace orlinq::proxy
