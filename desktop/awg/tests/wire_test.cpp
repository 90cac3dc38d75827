// The device on the wire: real TUN interfaces in network namespaces joined by
// a veth pair, configured with the standard `wg` tool, against Debian's
// wireguard-go and against itself with AmneziaWG obfuscation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "awg/messages.h"
#include "netns.h"

namespace orlinq::awg::testutil {
namespace {

const std::string kAwgDevice = AWG_DEVICE_PATH;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pred();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    for (const char* tool : {"ip", "wg", "wireguard-go", "iperf3", "tcpdump", "ping", "ethtool"})
      if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("awg-wire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // A private key in a file for `wg set ... private-key FILE`; returns its public key.
  std::string makeKey(const std::string& name) {
    const std::string priv = trim(sh("wg genkey").text);
    std::ofstream(file(name)) << priv << "\n";
    return trim(sh("echo " + priv + " | wg pubkey").text);
  }

  static bool waitForSocket(const std::string& iface) {
    return eventually([&] { return std::filesystem::exists("/var/run/wireguard/" + iface + ".sock"); });
  }

  std::filesystem::path dir_;
};

std::string uniqueTag() { return "aw" + std::to_string(::getpid() % 100000); }

void addressAndUp(const NamespacePair& n, char side, const std::string& iface, const std::string& addr) {
  ASSERT_EQ(sh(n.in(side) + "ip addr add " + addr + "/24 dev " + iface).status, 0);
  ASSERT_EQ(sh(n.in(side) + "ip link set " + iface + " up").status, 0);
}

// The number after the tab on `wg show IFACE <what>` for one peer.
std::vector<std::string> wgShow(const NamespacePair& n, char side, const std::string& iface,
                                const std::string& what) {
  std::istringstream in(sh(n.in(side) + "wg show " + iface + " " + what).text);
  std::string peer;
  std::vector<std::string> fields;
  std::string f;
  in >> peer;
  while (in >> f) fields.push_back(f);
  return fields;
}

// iperf3 for a couple of seconds; true when data moved.
bool tcpTransfer(const NamespacePair& n, const std::string& server, bool reverse) {
  Output o = sh(n.in('a') + "iperf3 -c " + server + " -t 2 -f m" + (reverse ? " -R" : ""));
  return o.status == 0 && o.text.find("receiver") != std::string::npos;
}

TEST_F(Wire, AwgDeviceAgainstWireguardGo) {
  const std::string tag = uniqueTag();
  NamespacePair n(tag, 201);
  ASSERT_TRUE(n.ok());
  const std::string ours = tag + "o", theirs = tag + "t";
  // A stale socket left by a crashed device: it refuses connections and is replaced.
  const std::string stale = "/var/run/wireguard/" + ours + ".sock";
  {
    std::filesystem::create_directories("/var/run/wireguard");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(stale));
  }
  Process device({"ip", "netns", "exec", n.ns('a'), kAwgDevice, ours}, file("ours.log"));
  Process peer({"ip", "netns", "exec", n.ns('b'), "wireguard-go", "-f", theirs}, file("theirs.log"));
  ASSERT_TRUE(eventually([&] { return uapiRequest(stale, "get=1\n\n").ends_with("errno=0\n\n"); }));
  ASSERT_TRUE(waitForSocket(theirs));
  const std::string pubA = makeKey("a.key"), pubB = makeKey("b.key");
  // Over an IPv6 underlay, carrying IPv4 and IPv6 inside.
  const std::string peerA = " peer " + pubB + " endpoint [" + n.underlay6('b') +
                            "]:51821 allowed-ips 10.201.0.2/32,fd01::2/128";
  ASSERT_EQ(sh(n.in('a') + "wg set " + ours + " private-key " + file("a.key") + " listen-port 51820" + peerA).status, 0);
  ASSERT_EQ(sh(n.in('b') + "wg set " + theirs + " private-key " + file("b.key") +
                " listen-port 51821 peer " + pubA + " allowed-ips 10.201.0.1/32,fd01::1/128").status, 0);
  addressAndUp(n, 'a', ours, "10.201.0.1");
  addressAndUp(n, 'b', theirs, "10.201.0.2");
  ASSERT_EQ(sh(n.in('a') + "ip addr add fd01::1/64 dev " + ours + " nodad").status, 0);
  ASSERT_EQ(sh(n.in('b') + "ip addr add fd01::2/64 dev " + theirs + " nodad").status, 0);

  EXPECT_EQ(sh(n.in('a') + "ping -c 3 -W 5 10.201.0.2").status, 0);
  EXPECT_EQ(sh(n.in('a') + "ping -6 -c 2 -W 5 fd01::2").status, 0);
  Process server({"ip", "netns", "exec", n.ns('b'), "iperf3", "-s"}, file("iperf.log"));
  ASSERT_TRUE(eventually([&] { return sh(n.in('b') + "ss -ltn | grep -q 5201").status == 0; }));
  EXPECT_TRUE(tcpTransfer(n, "10.201.0.2", false));
  EXPECT_TRUE(tcpTransfer(n, "10.201.0.2", true));
  EXPECT_TRUE(tcpTransfer(n, "fd01::2", false));
  EXPECT_TRUE(tcpTransfer(n, "fd01::2", true));

  // `wg show` reads handshake time and counters from our socket.
  auto hs = wgShow(n, 'a', ours, "latest-handshakes");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_NE(hs[0], "0");
  auto transfer = wgShow(n, 'a', ours, "transfer");
  ASSERT_EQ(transfer.size(), 2u);
  EXPECT_GT(std::stoull(transfer[0]), 1000000u);  // received
  EXPECT_GT(std::stoull(transfer[1]), 1000000u);  // sent

  // A second handshake: drop the peer and add it again; wireguard-go accepts the
  // new initiation (its timestamp is newer) and traffic flows on the new session.
  ASSERT_EQ(sh(n.in('a') + "wg set " + ours + " peer " + pubB + " remove").status, 0);
  EXPECT_EQ(wgShow(n, 'a', ours, "latest-handshakes").size(), 0u);
  ASSERT_EQ(sh(n.in('a') + "wg set " + ours + peerA).status, 0);
  EXPECT_EQ(sh(n.in('a') + "ping -c 2 -W 5 10.201.0.2").status, 0);
  hs = wgShow(n, 'a', ours, "latest-handshakes");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_NE(hs[0], "0");

  // SIGTERM removes the interface and the socket.
  EXPECT_EQ(device.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + ours + ".sock"));
  EXPECT_NE(sh(n.in('a') + "ip link show " + ours).status, 0);
}

struct Obfuscation {
  int jc = 4, jmin = 40, jmax = 90, s1 = 17, s2 = 31;
  std::uint32_t h1 = 0x1A2B3C4D, h2 = 0x22222222, h3 = 333333, h4 = 0x7FFFFFF4;
  std::string text() const {
    std::ostringstream o;
    o << "jc=" << jc << "\njmin=" << jmin << "\njmax=" << jmax << "\ns1=" << s1 << "\ns2=" << s2
      << "\nh1=" << h1 << "\nh2=" << h2 << "\nh3=" << h3 << "\nh4=" << h4 << "\n";
    return o.str();
  }
};

TEST_F(Wire, ObfuscatedBetweenOurDevices) {
  const std::string tag = uniqueTag();
  NamespacePair n(tag, 202);
  ASSERT_TRUE(n.ok());
  const std::string ifA = tag + "a", ifB = tag + "b";
  const std::string sockA = "/var/run/wireguard/" + ifA + ".sock";
  const std::string sockB = "/var/run/wireguard/" + ifB + ".sock";
  Process devA({"ip", "netns", "exec", n.ns('a'), kAwgDevice, ifA}, file("a.log"));
  Process devB({"ip", "netns", "exec", n.ns('b'), kAwgDevice, ifB}, file("b.log"));
  ASSERT_TRUE(waitForSocket(ifA));
  ASSERT_TRUE(waitForSocket(ifB));
  const Obfuscation o;
  for (const auto& sock : {sockA, sockB})
    ASSERT_EQ(uapiRequest(sock, "set=1\n" + o.text() + "\n"), "errno=0\n\n");
  const std::string pubA = makeKey("a.key"), pubB = makeKey("b.key");
  ASSERT_EQ(sh(n.in('a') + "wg set " + ifA + " private-key " + file("a.key") + " listen-port 51830 peer " +
                pubB + " endpoint " + n.underlay('b') + ":51831 allowed-ips 10.202.0.2/32").status, 0);
  ASSERT_EQ(sh(n.in('b') + "wg set " + ifB + " private-key " + file("b.key") + " listen-port 51831 peer " +
                pubA + " allowed-ips 10.202.0.1/32").status, 0);
  addressAndUp(n, 'a', ifA, "10.202.0.1");
  addressAndUp(n, 'b', ifB, "10.202.0.2");

  // The devices send runs of datagrams as one with UDP segmentation offload;
  // segment on the veth as a NIC would, so the capture shows real datagrams.
  for (char side : {'a', 'b'})
    ASSERT_EQ(sh(n.in(side) + "ethtool -K " + n.veth(side) + " tx-udp-segmentation off").status, 0);
  // Capture the underlay: sizes and the first bytes of every datagram are enough.
  Process capture({"ip", "netns", "exec", n.ns('a'), "tcpdump", "-i", n.veth('a'), "-n", "-U", "-s", "128",
                   "-w", file("wire.pcap"), "udp"},
                  file("tcpdump.log"));
  ASSERT_TRUE(eventually([&] { return sh("grep -q 'listening on' " + file("tcpdump.log")).status == 0; }));

  EXPECT_EQ(sh(n.in('a') + "ping -c 3 -W 5 10.202.0.2").status, 0);
  Process server({"ip", "netns", "exec", n.ns('b'), "iperf3", "-s", "-B", "10.202.0.2"}, file("iperf.log"));
  ASSERT_TRUE(eventually([&] { return sh(n.in('b') + "ss -ltn | grep -q 5201").status == 0; }));
  EXPECT_TRUE(tcpTransfer(n, "10.202.0.2", false));
  EXPECT_TRUE(tcpTransfer(n, "10.202.0.2", true));
  // A new handshake on demand, so the capture holds junk before an initiation
  // that is not the first.
  ASSERT_EQ(sh(n.in('a') + "wg set " + ifA + " peer " + pubB + " remove").status, 0);
  ASSERT_EQ(sh(n.in('a') + "wg set " + ifA + " peer " + pubB + " endpoint " + n.underlay('b') +
                ":51831 allowed-ips 10.202.0.2/32").status, 0);
  EXPECT_EQ(sh(n.in('a') + "ping -c 2 -W 5 10.202.0.2").status, 0);
  capture.stop(SIGINT);

  const auto datagrams = readPcapUdp(file("wire.pcap"));
  ASSERT_GT(datagrams.size(), 100u);
  std::size_t initiations = 0, responses = 0, data = 0, junk = 0;
  std::size_t junkRun = 0;  // junk datagrams since the last other one from A
  for (const auto& d : datagrams) {
    ASSERT_GE(d.head.size(), std::min<std::size_t>(d.size, 64)) << "capture too short";
    auto typeAt = [&](std::size_t off) { return d.head.size() >= off + 4 ? get32(d.head.data() + off) : 0u; };
    const std::uint32_t first = typeAt(0);
    EXPECT_FALSE(first >= 1 && first <= 4) << "datagram of " << d.size << " bytes starts like WireGuard";
    const bool fromA = d.sourcePort == 51830;
    if (d.size == kInitiationSize + std::size_t(o.s1) && typeAt(std::size_t(o.s1)) == o.h1) {
      ++initiations;
      EXPECT_TRUE(fromA);
      EXPECT_EQ(junkRun, std::size_t(o.jc)) << "junk datagrams before initiation " << initiations;
      junkRun = 0;
    } else if (d.size == kResponseSize + std::size_t(o.s2) && typeAt(std::size_t(o.s2)) == o.h2) {
      ++responses;
    } else if (first == o.h4 && d.size >= kMinDataSize) {
      ++data;
      if (fromA) junkRun = 0;
    } else if (first == o.h3 && d.size == kCookieReplySize) {
      // A cookie reply is legal here, though not expected without load.
    } else {
      ++junk;
      ++junkRun;
      EXPECT_TRUE(fromA) << "junk from the responder";
      EXPECT_GE(d.size, std::size_t(o.jmin));
      EXPECT_LT(d.size, std::size_t(o.jmax));
    }
  }
  EXPECT_GE(initiations, 2u);
  EXPECT_GE(responses, 2u);
  EXPECT_EQ(junk, initiations * std::size_t(o.jc));
  EXPECT_GT(data, 100u);

  // Refused texts change nothing, and the tunnel still works afterwards.
  const std::string before = uapiRequest(sockA, "get=1\n\n");
  const std::string refused[] = {"h1=5555\nh2=5555\n", "jmin=100\njmax=50\n", "s1=10\ns2=66\n",
                                 "private_key=" + std::string(64, '1') + "\njc=-1\n"};
  for (const std::string& text : refused) {
    EXPECT_EQ(uapiRequest(sockA, "set=1\n" + text + "\n"), "errno=-22\n\n") << text;
    EXPECT_EQ(uapiRequest(sockA, "get=1\n\n"), before) << text;
  }
  EXPECT_EQ(sh(n.in('a') + "ping -c 1 -W 5 10.202.0.2").status, 0);

  // With segmentation offload back on, runs of datagrams cross the veth whole
  // and reach the other device coalesced (UDP GRO), which splits them again.
  for (char side : {'a', 'b'})
    ASSERT_EQ(sh(n.in(side) + "ethtool -K " + n.veth(side) + " tx-udp-segmentation on").status, 0);
  EXPECT_TRUE(tcpTransfer(n, "10.202.0.2", false));
  EXPECT_TRUE(tcpTransfer(n, "10.202.0.2", true));
}

}  // namespace
}  // namespace orlinq::awg::testutil
