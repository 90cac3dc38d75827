// "up" with the engine "awg" for real: the Linux helper in one network
// namespace, a server peer in another (our own awg-device with AmneziaWG
// obfuscation, or wireguard-go with the values that make it plain
// WireGuard), joined by a veth pair that is the helper's "physical"
// interface. The test talks to the helper through orlinq-ctl on its
// control socket, as the README's client does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "awg/tests/netns.h"

namespace orlinq {
namespace {

using awg::testutil::haveTool;
using awg::testutil::NamespacePair;
using awg::testutil::Process;
using awg::testutil::sh;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pred();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs `fn` on a thread inside the network namespace `ns`.
template <class Fn>
std::thread inNamespace(const std::string& ns, Fn fn) {
  return std::thread([ns, fn]() mutable {
    ::orlinq::testutil::EnterNamespace enter(ns);
    fn(enter.ok());
  });
}

// One TCP connection from namespace `from` to `address`:`port` in namespace
// `to`, carrying `bytes`. Returns the client address the server saw and the
// bytes it received.
struct Transfer {
  std::string seenFrom;
  std::size_t received = 0;
};

Transfer tcpTransfer(const std::string& from, const std::string& to, const std::string& address,
                     std::uint16_t port, std::size_t bytes) {
  Transfer result;
  std::atomic<int> listening{0};  // 1 listening, -1 failed
  std::thread server = inNamespace(to, [&](bool ok) {
    const int s = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      listening = -1;
      if (s >= 0) ::close(s);
      return;
    }
    listening = 1;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
    ::close(s);
    if (c < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    result.seenFrom = text;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::read(c, buf.data(), buf.size())) > 0) result.received += std::size_t(n);
    ::close(c);
  });
  while (listening == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread client = inNamespace(from, [&](bool ok) {
    const int c = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> buf(1 << 16, 'x');
      for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::write(c, buf.data(), std::min(buf.size(), bytes - sent));
        if (n <= 0) break;
        sent += std::size_t(n);
      }
    }
    if (c >= 0) ::close(c);
  });
  client.join();
  if (listening == 1 && result.seenFrom.empty()) {
    // The client never connected: wake the accept with a connection of our own.
    std::thread poke = inNamespace(to, [&](bool) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(c);
    });
    poke.join();
  }
  server.join();
  return result;
}

// The numbers of a status line: "rx":N and "tx":N.
std::uint64_t field(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":");
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + name.size() + 3));
}

struct PeerKind {
  const char* name;
  bool ours;  // awg-device with obfuscation, else wireguard-go with the plain values
};

class AwgNetns : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    for (const char* tool : {"ip", "wg", "wireguard-go", "ping"})
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const int pid = ::getpid() % 100000;
    tag_ = "ha" + std::to_string(pid) + (GetParam().ours ? "o" : "w");
    net_ = GetParam().ours ? 211 : 212;
    dir_ = std::filesystem::temp_directory_path() / ("awg-netns-" + tag_);
    std::filesystem::create_directories(dir_);
    pair_.emplace(tag_, net_);
    ASSERT_TRUE(pair_->ok());
    // The helper's side has a default route through its "physical" veth.
    ASSERT_EQ(sh(in('a') + "ip route add default via " + pair_->underlay('b')).status, 0);
    startServer();
    // Addresses on the server side: one reached through the tunnel, one in
    // a local range that must be reached directly.
    ASSERT_EQ(sh(in('b') + "ip addr add 198.51.100.1/32 dev lo").status, 0);
    // The veth's link-local address settles first (it is tentative during
    // duplicate address detection, and its local route comes after).
    ASSERT_TRUE(eventually([&] { return sh(in('a') + "ip addr show").text.find("tentative") == std::string::npos; }));
    before_ = snapshot();
    startHelper();
  }
  void TearDown() override {
    helper_.stop();
    server_.stop();
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string in(char side) const { return pair_->in(side); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::string tunnelNet() const { return "10." + std::to_string(net_) + ".0."; }

  // Routes of every table, addresses and links of the helper's namespace.
  std::string snapshot() {
    return sh(in('a') + "ip -j route show table all").text + sh(in('a') + "ip -6 -j route show table all").text +
           sh(in('a') + "ip -j addr show").text + sh(in('a') + "ip -j link show").text;
  }

  void startServer() {
    const std::string iface = tag_ + "s";
    // A restarted server keeps its keys.
    if (clientKey_.empty()) {
      serverKey_ = trim(sh("wg genkey").text);
      clientKey_ = trim(sh("wg genkey").text);
    }
    const std::string& serverKey = serverKey_;
    serverPub_ = trim(sh("echo " + serverKey + " | wg pubkey").text);
    const std::string clientPub = trim(sh("echo " + clientKey_ + " | wg pubkey").text);
    std::ofstream(file("server.key")) << serverKey << "\n";
    if (GetParam().ours)
      server_ = Process({"ip", "netns", "exec", pair_->ns('b'), AWG_DEVICE_PATH, iface}, file("server.log"));
    else
      server_ = Process({"ip", "netns", "exec", pair_->ns('b'), "wireguard-go", "-f", iface}, file("server.log"));
    const std::string sock = "/var/run/wireguard/" + iface + ".sock";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock); }));
    if (GetParam().ours) {
      const std::string answer = awg::testutil::uapiRequest(sock, "set=1\n" + obfuscation() + "\n");
      ASSERT_NE(answer.find("errno=0"), std::string::npos) << answer;
    }
    ASSERT_EQ(sh(in('b') + "wg set " + iface + " private-key " + file("server.key") +
                  " listen-port 51820 peer " + clientPub + " allowed-ips " + tunnelNet() + "2/32")
                  .status,
              0);
    ASSERT_EQ(sh(in('b') + "ip addr add " + tunnelNet() + "1/24 dev " + iface).status, 0);
    ASSERT_EQ(sh(in('b') + "ip link set " + iface + " up").status, 0);
  }

  // The nine AmneziaWG values as "key=value" lines.
  std::string obfuscation() const {
    if (GetParam().ours)
      return "jc=4\njmin=40\njmax=90\ns1=17\ns2=31\nh1=439041101\nh2=572662306\nh3=333333\nh4=2147483636\n";
    return "jc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n";
  }

  void startHelper() {
    std::filesystem::create_directories(dir_ / "programdata");
    socket_ = (dir_ / "programdata" / "Orlinq" / "helper.sock").string();
    helper_ = Process({"ip", "netns", "exec", pair_->ns('a'), "env", "ProgramData=" + (dir_ / "programdata").string(),
                       HELPER_PATH},
                      file("helper.log"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
  }

  // The request the desktop interface would send.
  std::string upRequest() const {
    std::string params;
    std::string lines = obfuscation();
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t eq = lines.find('=', at), nl = lines.find('\n', at);
      params += std::string(params.empty() ? "" : ",") + "\"" + lines.substr(at, eq - at) + "\":\"" +
                lines.substr(eq + 1, nl - eq - 1) + "\"";
      at = nl + 1;
    }
    return R"({"cmd":"up","engine":"awg","awg":{"private_key":")" + clientKey_ + R"(","address":")" + tunnelNet() +
           R"(2/24","dns":")" + tunnelNet() + R"(1","mtu":1420,"host":")" + pair_->underlay('b') +
           R"(","port":51820,"server_public_key":")" + serverPub_ + R"(","awg":{)" + params +
           R"(}},"local":{"v4":["198.51.100.0/24"],"v6":["fd00:99::/32"]}})";
  }

  std::string ctl(const std::string& args) { return trim(sh(std::string(ORLINQ_CTL_PATH) + " " + socket_ + " " + args).text); }
  std::string up() {
    std::ofstream(file("up.json")) << upRequest() << "\n";
    return ctl("up " + file("up.json"));
  }

  std::string tag_;
  int net_ = 0;
  std::filesystem::path dir_;
  std::optional<NamespacePair> pair_;
  Process server_, helper_;
  std::string serverKey_, clientKey_, serverPub_, socket_, before_;
};

TEST_P(AwgNetns, TrafficCrossesTheTunnelAndDownRestoresTheNamespace) {
  const std::string upAnswer = up();
  ASSERT_NE(upAnswer.find(R"("ok":true)"), std::string::npos) << upAnswer << sh("cat " + file("helper.log")).text;
  EXPECT_NE(upAnswer.find(R"("engine":"awg")"), std::string::npos);
  const std::string status0 = ctl("status");

  EXPECT_EQ(sh(in('a') + "ping -c 3 -W 5 " + tunnelNet() + "1").status, 0);
  // Through the tunnel the server sees the tunnel address.
  const Transfer through = tcpTransfer(pair_->ns('a'), pair_->ns('b'), tunnelNet() + "1", 5301, 8 << 20);
  EXPECT_EQ(through.received, std::size_t(8 << 20));
  EXPECT_EQ(through.seenFrom, tunnelNet() + "2");
  // A local range leaves by the physical interface: the far side sees the
  // veth address, not the tunnel's.
  const Transfer direct = tcpTransfer(pair_->ns('a'), pair_->ns('b'), "198.51.100.1", 5302, 1 << 20);
  EXPECT_EQ(direct.received, std::size_t(1 << 20));
  EXPECT_EQ(direct.seenFrom, pair_->underlay('a'));

  const std::string status1 = ctl("status");
  EXPECT_NE(status1.find(R"("up":true)"), std::string::npos) << status1;
  EXPECT_GT(field(status1, "rx"), field(status0, "rx"));
  EXPECT_GT(field(status1, "tx"), field(status0, "tx") + (8 << 20));

  const std::string down = ctl("down");
  EXPECT_EQ(down, R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})");
  EXPECT_EQ(snapshot(), before_);
}

TEST_P(AwgNetns, ASecondUpReplacesTheFirstAndSigtermCleansUp) {
  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos);
  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos);
  // The same routes, addresses and links as after one "up" (the new
  // adapter has a new index, so compare what the routes say, not where).
  const std::string routes = sh(in('a') + "ip -4 route show table main").text;
  EXPECT_EQ(sh(in('a') + "ip -4 route show table main | grep -c '^0.0.0.0/1'").text, "1\n") << routes;
  EXPECT_EQ(sh(in('a') + "ip -4 route show table main | grep -c '^" + pair_->underlay('b') + " '").text, "1\n")
      << routes;
  EXPECT_EQ(sh(in('a') + "ping -c 2 -W 5 " + tunnelNet() + "1").status, 0);

  EXPECT_EQ(helper_.stop(SIGTERM), 0);
  EXPECT_EQ(snapshot(), before_);
}

// IPv6 turned off on the helper's host: "up" skips the IPv6 routes with one
// log line, carries IPv4, and "down" leaves the host as before.
TEST_P(AwgNetns, UpOnAHostWithoutIPv6CarriesIPv4) {
  ASSERT_EQ(sh(in('a') + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1").status, 0);
  const std::string before = snapshot();
  const std::string upAnswer = up();
  ASSERT_NE(upAnswer.find(R"("ok":true)"), std::string::npos) << upAnswer << sh("cat " + file("helper.log")).text;
  EXPECT_EQ(sh(in('a') + "ping -c 2 -W 5 " + tunnelNet() + "1").status, 0);
  EXPECT_EQ(sh(in('a') + "ip -6 route show dev Orlinq").text, "");
  EXPECT_EQ(ctl("down"), R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})");
  EXPECT_EQ(snapshot(), before);
  const std::string log = sh("cat " + file("helper.log")).text;
  EXPECT_NE(log.find("the adapter has no IPv6"), std::string::npos) << log;
}

// Wi-Fi to Ethernet: a second uplink to the server's side comes up, the
// first goes down and the default route moves to the second. The helper
// moves the server and local routes there and traffic resumes, no
// "down"/"up"; "down" then removes them from the second uplink.
TEST_P(AwgNetns, TheTunnelFollowsTheDefaultRouteToASecondUplink) {
  const std::string second = "192.168." + std::to_string(net_ + 10) + ".";
  ASSERT_EQ(sh("ip link add " + tag_ + "2a netns " + pair_->ns('a') + " type veth peer " + tag_ + "2b netns " +
               pair_->ns('b'))
                .status,
            0);
  ASSERT_EQ(sh(in('a') + "ip addr add " + second + "1/24 dev " + tag_ + "2a").status, 0);
  ASSERT_EQ(sh(in('b') + "ip addr add " + second + "2/24 dev " + tag_ + "2b").status, 0);
  ASSERT_EQ(sh(in('a') + "ip link set " + tag_ + "2a up").status, 0);
  ASSERT_EQ(sh(in('b') + "ip link set " + tag_ + "2b up").status, 0);
  // The server answers from the one address the client knows it by, as a
  // server with one public address does, whichever link a datagram came in.
  ASSERT_EQ(sh(in('b') + "ip route replace " + second + "0/24 dev " + tag_ + "2b src " + pair_->underlay('b')).status,
            0);

  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos) << sh("cat " + file("helper.log")).text;
  EXPECT_EQ(sh(in('a') + "ping -c 2 -W 5 " + tunnelNet() + "1").status, 0);

  ASSERT_EQ(sh(in('a') + "ip link set " + pair_->veth('a') + " down").status, 0);
  ASSERT_EQ(sh(in('a') + "ip route add default via " + second + "2").status, 0);
  bool resumed = false;
  for (int i = 0; i < 10 && !resumed; ++i) resumed = sh(in('a') + "ping -c 1 -W 1 " + tunnelNet() + "1").status == 0;
  EXPECT_TRUE(resumed) << sh(in('a') + "ip route").text << sh("cat " + file("helper.log")).text;
  EXPECT_NE(sh(in('a') + "ip route get " + pair_->underlay('b')).text.find("dev " + tag_ + "2a"), std::string::npos);
  EXPECT_NE(sh(in('a') + "ip route show 198.51.100.0/24").text.find("dev " + tag_ + "2a"), std::string::npos);
  const Transfer through = tcpTransfer(pair_->ns('a'), pair_->ns('b'), tunnelNet() + "1", 5303, 1 << 20);
  EXPECT_EQ(through.received, std::size_t(1 << 20));
  EXPECT_NE(sh("cat " + file("helper.log")).text.find("server and local routes moved"), std::string::npos);

  EXPECT_EQ(ctl("down"), R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})");
  const std::string routes = sh(in('a') + "ip route show table main").text;
  EXPECT_EQ(routes.find(pair_->underlay('b') + " "), std::string::npos) << routes;
  EXPECT_EQ(routes.find("198.51.100.0/24"), std::string::npos) << routes;
}

// A helper killed while up (SIGKILL) and started again on the same data
// folder: the new process removes what the old one left on the host before
// it takes requests; "up" then works and "down" leaves the host as before.
TEST_P(AwgNetns, ARestartAfterAKillLeavesTheHostAsBefore) {
  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos) << sh("cat " + file("helper.log")).text;
  EXPECT_EQ(sh(in('a') + "ping -c 1 -W 5 " + tunnelNet() + "1").status, 0);
  helper_.stop(SIGKILL);
  const std::string left = sh(in('a') + "ip route show table main").text;
  EXPECT_NE(left.find(pair_->underlay('b') + " via"), std::string::npos) << left;  // left behind
  ASSERT_TRUE(std::filesystem::exists(dir_ / "programdata" / "Orlinq" / "host-journal"));

  std::filesystem::remove(socket_);
  startHelper();
  // The socket appears only after the journal was replayed.
  EXPECT_EQ(snapshot(), before_) << sh("cat " + file("helper.log")).text;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "programdata" / "Orlinq" / "host-journal"));

  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos) << sh("cat " + file("helper.log")).text;
  EXPECT_EQ(sh(in('a') + "ping -c 1 -W 5 " + tunnelNet() + "1").status, 0);
  EXPECT_NE(sh(in('a') + "ip route show 198.51.100.0/24").text, "");
  EXPECT_EQ(ctl("down"), R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})");
  EXPECT_EQ(snapshot(), before_);
}

// What the uplink carries while the tunnel is up: the tunnel's datagrams,
// the local range and the link's own housekeeping (ARP, link-local IPv6:
// neighbour and router discovery, multicast listener reports), nothing else - not TCP or
// UDP "DNS" to an outside address, not IPv6.
TEST_P(AwgNetns, TheUplinkCarriesOnlyTheTunnelAndTheLocalRange) {
  if (!haveTool("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  ASSERT_NE(up().find(R"("ok":true)"), std::string::npos) << sh("cat " + file("helper.log")).text;
  // Link-local IPv6 (neighbour discovery, listener reports) never leaves the link.
  const std::string others = "not arp and not (udp and host " + pair_->underlay('b') +
                             " and port 51820) and not host 198.51.100.1 and not (ip6 and (src net fe80::/10 or "
                             "dst net ff02::/16))";
  Process capture({"ip", "netns", "exec", pair_->ns('a'), "tcpdump", "--immediate-mode", "-U", "-n", "-i",
                   pair_->veth('a'), "-w", file("uplink.pcap")},
                  file("tcpdump.log"));
  ASSERT_TRUE(eventually([&] { return sh("cat " + file("tcpdump.log")).text.find("listening on") != std::string::npos; }));

  EXPECT_EQ(sh(in('a') + "ping -c 2 -W 5 " + tunnelNet() + "1").status, 0);
  const Transfer direct = tcpTransfer(pair_->ns('a'), pair_->ns('b'), "198.51.100.1", 5304, 1 << 16);
  EXPECT_EQ(direct.seenFrom, pair_->underlay('a'));
  sh(in('a') + "timeout 2 bash -c 'echo > /dev/tcp/203.0.113.80/443'");
  sh(in('a') + "bash -c 'echo query > /dev/udp/8.8.8.8/53'");
  sh(in('a') + "ping -6 -c 1 -W 1 2001:db8::80");
  EXPECT_EQ(sh(in('a') + "ping -c 2 -W 5 " + tunnelNet() + "1").status, 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last packets reach the file
  capture.stop(SIGINT);
  auto read = [&](const std::string& filter) {
    return sh("tcpdump -n -r " + file("uplink.pcap") + " '" + filter + "' 2>/dev/null | cat").text;
  };
  EXPECT_EQ(read(others), "");
  // The capture saw the traffic: the tunnel's datagrams and the local range.
  EXPECT_NE(read("udp and port 51820"), "");
  EXPECT_NE(read("host 198.51.100.1"), "");
  EXPECT_EQ(ctl("down"), R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})");
}

INSTANTIATE_TEST_SUITE_P(Peers, AwgNetns,
                         ::testing::Values(PeerKind{"AwgDeviceObfuscated", true}, PeerKind{"WireguardGo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlinq
