// The data path on the wire: three namespaces, "c" (the engine on a real
// TUN device, as the host's traffic would reach it), "s" (Debian's v2ray as
// the VLESS server) and "f" (the test targets), joined by veth pairs. The
// TUN device draws the far network in; the rule sends 10.77.2.128/25 direct.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "awg/tests/netns.h"

namespace orlinq::proxy {
namespace {

using awg::testutil::haveTool;
using awg::testutil::Process;
using awg::testutil::run;

const char* kId = "5783a3e7-e373-51cd-8642-c83782b807c5";

class DataPathNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !haveTool("v2ray") || !haveTool("curl") || !haveTool("dig") ||
        !haveTool("iperf3")) {
      skip_ = "needs root, v2ray, curl, dig and iperf3";
      return;
    }
    tag_ = "odp" + std::to_string(getpid() % 100000);
    dir_ = "/tmp/" + tag_;
    cleanup();
    run("mkdir -p " + dir_);
    std::string c = ns('c'), s = ns('s'), f = ns('f');
    const std::string steps[] = {
        "ip netns add " + c, "ip netns add " + s, "ip netns add " + f,
        "ip link add " + tag_ + "c0 netns " + c + " type veth peer name " + tag_ + "s0 netns " + s,
        "ip link add " + tag_ + "s1 netns " + s + " type veth peer name " + tag_ + "f0 netns " + f,
        "ip -n " + c + " addr add 10.77.1.1/24 dev " + tag_ + "c0",
        "ip -n " + s + " addr add 10.77.1.2/24 dev " + tag_ + "s0",
        "ip -n " + s + " addr add 10.77.2.1/24 dev " + tag_ + "s1",
        "ip -n " + f + " addr add 10.77.2.2/24 dev " + tag_ + "f0",
        "ip -n " + f + " addr add 10.77.2.130/24 dev " + tag_ + "f0",
        "ip -n " + s + " addr add fd77:2::1/64 dev " + tag_ + "s1 nodad",
        "ip -n " + f + " addr add fd77:2::2/64 dev " + tag_ + "f0 nodad",
        "for n in " + c + " " + s + " " + f + "; do ip -n $n link set lo up; done",
        "ip -n " + c + " link set " + tag_ + "c0 up",
        "ip -n " + s + " link set " + tag_ + "s0 up && ip -n " + s + " link set " + tag_ + "s1 up",
        "ip -n " + f + " link set " + tag_ + "f0 up",
        // Direct traffic goes through "s" as a router; the far end answers it.
        "ip netns exec " + s + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + c + " route add default via 10.77.1.2",
        "ip -n " + f + " route add default via 10.77.2.1",
    };
    for (const auto& step : steps) {
      auto r = run(step);
      if (r.status != 0) {
        skip_ = "setup failed: " + step + ": " + r.text;
        return;
      }
    }
    write(dir_ + "/v2ray.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"10.77.1.2","port":10086,)"
          R"("protocol":"vless","settings":{"clients":[{"id":")" + std::string(kId) +
              R"("}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],)"
              R"("outbounds":[{"protocol":"freedom"}]})");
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
    far_ = new Process({"ip", "netns", "exec", f, "python3", FAR_SERVERS, "10.77.2.2", "10.77.2.130"},
                       dir_ + "/far.log");
    server_ = new Process({"ip", "netns", "exec", s, "v2ray", "-config", dir_ + "/v2ray.json"},
                          dir_ + "/v2ray.log");
    iperf_ = new Process({"ip", "netns", "exec", f, "iperf3", "-s", "-B", "10.77.2.2"},
                         dir_ + "/iperf.log");
    if (!startEngine()) skip_ = "engine did not start: " + run("cat " + dir_ + "/engine.log").text;
    // The servers are up once they answer.
    for (int i = 0; i < 100 && run(inC("curl -s -m 1 http://10.77.2.2:8080/whoami")).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  static bool startEngine() {
    engine_ = new Process({"ip", "netns", "exec", ns('c'), ENGINE_PATH, dir_ + "/engine.json",
                           tag_ + "c0"},
                          dir_ + "/engine.log");
    for (int i = 0; i < 100; ++i) {
      if (run("grep -q ready " + dir_ + "/engine.log").status == 0) {
        std::string t = tag_ + "t", c = ns('c');
        return run("ip -n " + c + " addr add 169.254.10.1/30 dev " + t + " && ip -n " + c +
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
    engine_ = iperf_ = server_ = far_ = nullptr;
    cleanup();
  }

  static void cleanup() {
    if (tag_.empty()) return;
    for (char side : {'c', 's', 'f'}) run("ip netns del " + ns(side));
    run("rm -rf " + dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string ns(char side) { return tag_ + side; }
  static std::string inC(const std::string& cmd) { return "ip netns exec " + ns('c') + " " + cmd; }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string curl(const std::string& url) {
    auto r = run(inC("curl -s -m 10 " + url));
    return r.status == 0 ? r.text : "curl failed (" + std::to_string(r.status) + "): " + r.text;
  }

  static inline std::string skip_, tag_, dir_;
  static inline Process *engine_ = nullptr, *server_ = nullptr, *far_ = nullptr, *iperf_ = nullptr;
};

TEST_F(DataPathNetns, TcpThroughTheServerAndDirect) {
  // Through the VLESS server, the far side sees the server; direct, the client.
  EXPECT_EQ(curl("http://10.77.2.2:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  EXPECT_EQ(curl("http://[fd77:2::2]:8080/whoami"), "fd77:2::1");
}

TEST_F(DataPathNetns, DownloadArrivesWhole) {
  // 64 MiB each way of the pattern, compared by digest with the far side's.
  auto want = run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                  "\"); import far_servers, hashlib; "
                  "print(hashlib.sha256(far_servers.pattern(67108864)).hexdigest())'");
  for (const char* host : {"10.77.2.2", "10.77.2.130", "[fd77:2::2]"}) {
    auto got = run(inC("sh -c 'curl -s -m 60 http://" + std::string(host) +
                       ":8080/blob?n=67108864 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text) << host;
  }
}

// Checked on the direct path only: Debian's v2ray 4.34 ends a VLESS stream
// without an answer once its client half-closes (seen with a plain socket
// speaking VLESS to it), so the far side's answer never comes back that way.
TEST_F(DataPathNetns, HalfClosePassesBothWays) {
  for (const char* host : {"10.77.2.130"}) {
    auto r = run(inC("python3 -c 'import socket; s = socket.create_connection((\"" + std::string(host) +
                     "\", 9000), 10); s.sendall(b\"x\" * 300000); s.shutdown(socket.SHUT_WR); "
                     "print(s.recv(100).decode(), end=\"\"); print(\"|\" + s.recv(100).decode(), end=\"\")'"));
    EXPECT_EQ(r.text, "got 300000|") << host;
  }
}

TEST_F(DataPathNetns, RefusedAtTheFarEndResetsTheHost) {
  for (const char* host : {"10.77.2.2", "10.77.2.130"}) {
    // The reset may come before or after the handshake has completed.
    auto r = run(inC("python3 -c 'import socket\ntry:\n  s = socket.create_connection((\"" +
                     std::string(host) +
                     "\", 1), 10)\n  print(len(s.recv(10)))\nexcept ConnectionResetError:\n  print(\"reset\")'"));
    EXPECT_EQ(r.text, "reset\n") << host;
  }
}

TEST_F(DataPathNetns, DnsOverUdpThroughTheServerAndDirect) {
  // The answer is the address the query arrived from.
  EXPECT_EQ(run(inC("dig @10.77.2.2 +short +time=3 +tries=2 example.test")).text, "10.77.2.1\n");
  EXPECT_EQ(run(inC("dig @10.77.2.130 +short +time=3 +tries=2 example.test")).text, "10.77.1.1\n");
}

TEST_F(DataPathNetns, Iperf3BothDirections) {
  for (const char* flags : {"", " -R"}) {
    auto r = run(inC("iperf3 -c 10.77.2.2 -t 2 -P 2" + std::string(flags)));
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
  EXPECT_EQ(engine_->stop(), 0) << run("cat " + dir_ + "/engine.log").text;
  EXPECT_NE(run("ip -n " + ns('c') + " link show " + tag_ + "t").status, 0) << "interface left";
  EXPECT_EQ(run(inC("ip route show 10.77.2.0/24")).text, "");
}

}  // namespace
}  // namespace orlinq::proxy
