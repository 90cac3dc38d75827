// The engine's Windows host side as far as Wine carries it: adapters found
// by name through GetAdaptersAddresses and the best default interface
// chosen from the real routing table (Wine answers both from the Linux host
// it runs on, whose files it shows as drive Z:), and the adapter and its
// packet exchange through the stand-in wintun.dll beside this program.
// Wine 8 aborts in GetIpInterfaceEntry, so IP-interface rows alone are
// answered here, with metric 0 (Linux has no interface metric).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/testing/fake_host.h"
#include "net/windows/host_windows.h"
#include "proxy/instance.h"
#include "proxy/datapath/data_path.h"
#include "proxy/tests/test_documents.h"
#include "proxy/windows/windows_host.h"
#include "proxy/windows/wintun_opener.h"
#include "standin.h"
#include "tun/windows/wintun_device.h"

namespace orlinq::proxy {
namespace {

using Bytes = std::vector<BYTE>;

class WineNet final : public net::WindowsHost {
 public:
  Result<net::IpInterfaceRow> ipInterface(net::Luid luid, net::Family family) override {
    if (auto row = interfaceRow(luid); !row) return row.error();
    return net::IpInterfaceRow{luid, family, 0, false, 1500, {}};
  }
};

// The interfaces of the Linux host's default routes, both families.
std::set<std::string> linuxDefaultInterfaces() {
  std::set<std::string> out;
  std::ifstream v4("Z:\\proc\\net\\route");
  std::string line;
  std::getline(v4, line);  // the header
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
    if (dest == "00000000" && mask == "00000000") out.insert(iface);
  }
  std::ifstream v6("Z:\\proc\\net\\ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, len, src, srcLen, next, metric, ref, use, flags, iface;
    f >> dest >> len >> src >> srcLen >> next >> metric >> ref >> use >> flags >> iface;
    if (dest == std::string(32, '0') && len == "00" && iface != "lo") out.insert(iface);
  }
  return out;
}

TEST(WineWindowsHost, ChoosesAnInterfaceOfTheHostsDefaultRoutes) {
  WindowsHost host(std::make_shared<WineNet>(), nullptr, nullptr);
  auto best = host.bestDefaultInterface("Orlinq");
  ASSERT_TRUE(best.ok()) << best.error().text();
  const auto defaults = linuxDefaultInterfaces();
  if (defaults.empty()) {
    EXPECT_FALSE(*best);
    return;
  }
  ASSERT_TRUE(*best);
  EXPECT_TRUE(defaults.count((*best)->name)) << (*best)->name;
  EXPECT_NE((*best)->index, 0u);
}

class WineWintun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tun::wintunDll().load());
    standin_ = std::make_unique<tun::testutil::Standin>(L"wintun.dll");
    standin_->reset();
  }
  tun::testutil::Standin& standin() { return *standin_; }

 private:
  std::unique_ptr<tun::testutil::Standin> standin_;
};

TEST_F(WineWintun, CreatesTheAdapterOrTakesOverTheOneThereRemovingOnlyItsOwn) {
  WintunOpener opener(tun::wintunDll());
  standin().setNextLuid(0x77);
  {
    auto dev = opener.open("Orlinq");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_TRUE((*dev)->created());
    EXPECT_EQ((*dev)->id(), 0x77u);
    const StandinRecord r = standin().record();
    EXPECT_FALSE(r.lastGuidNull) << "the engine's own fixed GUID";
    EXPECT_EQ(r.lastGuid.Data1, kProxyAdapterGuid.data1);
    EXPECT_EQ(r.lastGuid.Data2, kProxyAdapterGuid.data2);
    EXPECT_EQ(std::memcmp(r.lastGuid.Data4, kProxyAdapterGuid.data4.data(), 8), 0);
    EXPECT_EQ(standin().record().liveAdapters, 1);
    EXPECT_EQ(standin().record().liveSessions, 1);
  }
  EXPECT_EQ(standin().record().liveAdapters, 0) << "the adapter made for the engine goes with it";
  EXPECT_EQ(standin().record().liveSessions, 0);

  standin().addAdapter(L"Orlinq", 0x99);
  {
    auto dev = opener.open("Orlinq");
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_FALSE((*dev)->created());
    EXPECT_EQ((*dev)->id(), 0x99u);
  }
  EXPECT_EQ(standin().record().liveAdapters, 1) << "an adapter that was there stays";
  EXPECT_EQ(standin().record().liveSessions, 0);

  standin().failNext("WintunCreateAdapter", ERROR_ACCESS_DENIED);
  standin().reset();
  standin().failNext("WintunCreateAdapter", ERROR_ACCESS_DENIED);
  auto refused = opener.open("Orlinq");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("Error creating interface: ", 0), 0u) << refused.error().text();
  EXPECT_EQ(standin().record().liveAdapters, 0);
}

// The whole engine on the Wintun stand-in, with the host network in memory
// (Wine aborts in the IP Helper calls that write): the adapter made for the
// engine carries its routes and filters while it runs, and close ends the
// session and removes the adapter after everything on it has gone.
TEST_F(WineWintun, TheEngineRunsOnTheAdapterItCreatesAndRemovesIt) {
  constexpr std::uint64_t kLuid = 0x500;
  auto net = std::make_shared<net::testutil::FakeHost>();
  net->addInterface(0x100, "Ethernet", 15);
  net->addRouteRow(0x100, "0.0.0.0/0", "192.168.1.1", 10);
  net->addInterface(kLuid, "Orlinq", 25);  // what Windows shows of the stand-in's adapter
  const auto before = net->state;
  standin().setNextLuid(kLuid);
  auto host = std::make_shared<WindowsHost>(net, std::make_shared<WintunOpener>(tun::wintunDll()),
                                            [](std::chrono::milliseconds) {});
  auto config = readConfig(testutil::plainDocument());
  ASSERT_TRUE(config.ok());
  auto plan = build(*config);
  ASSERT_TRUE(plan.ok());
  auto inst = create(*plan, host);
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE((*inst)->start().ok());
  EXPECT_EQ(standin().record().createCalls, 1);
  EXPECT_EQ(standin().record().liveSessions, 1);
  int routes = 0;
  for (const auto& r : net->state.routes) routes += r.luid.value == kLuid;
  EXPECT_EQ(routes, 2);
  // Four layers, ports 53 and 853, four rules each: the adapter, loopback,
  // the helper's own queries, and the block.
  EXPECT_EQ(net->state.filters.size(), 32u);

  int flushesAtRelease = -1;
  net->before = [&](const net::testutil::Call& c) -> std::optional<Error> {
    if (c.op == net::testutil::Op::FlushDnsCache) {
      EXPECT_EQ(standin().record().liveAdapters, 1) << "the adapter goes after the flush";
      flushesAtRelease = net->dnsFlushes;
    }
    return std::nullopt;
  };
  EXPECT_TRUE((*inst)->close().ok());
  EXPECT_EQ(flushesAtRelease, 1);
  EXPECT_EQ(standin().record().liveSessions, 0);
  EXPECT_EQ(standin().record().liveAdapters, 0);
  auto after = net->state;
  after.interfaces.back().ip = before.interfaces.back().ip;  // settings that go with the adapter
  after.interfaces.back().dnsRegistration = true;
  after.interfaces.back().dns = before.interfaces.back().dns;
  EXPECT_EQ(after, before);
}

uint16_t checksum(const BYTE* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 TCP SYN from 169.254.10.2:40000 to 192.0.2.1:80, sequence 1000.
Bytes synPacket() {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  const BYTE src[4] = {169, 254, 10, 2}, dst[4] = {192, 0, 2, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  const uint16_t ipSum = checksum(p.data(), 20);
  p[10] = BYTE(ipSum >> 8);
  p[11] = BYTE(ipSum);
  BYTE* t = p.data() + 20;
  t[0] = 40000 >> 8;
  t[1] = 40000 & 0xff;
  t[2] = 0;
  t[3] = 80;
  t[7] = 0xE8;  // sequence 1000
  t[6] = 0x03;
  t[12] = 5 << 4;
  t[13] = 0x02;  // SYN
  t[14] = 0xFF;
  t[15] = 0xFF;
  uint32_t pseudo = uint32_t(src[0] << 8 | src[1]) + uint32_t(src[2] << 8 | src[3]) + uint32_t(dst[0] << 8 | dst[1]) +
                    uint32_t(dst[2] << 8 | dst[3]) + 6 + 20;
  const uint16_t tcpSum = checksum(t, 20, pseudo);
  t[16] = BYTE(tcpSum >> 8);
  t[17] = BYTE(tcpSum);
  return p;
}

// A loopback port where nothing listens.
uint16_t closedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

TEST_F(WineWintun, TheDataPathAnswersAConnectionArrivingOnTheAdapter) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // The VLESS server is a loopback port where nothing listens.
  std::string doc = testutil::plainDocument();
  const std::string from = R"("address":"203.0.113.10","port":443)";
  doc.replace(doc.find(from), from.size(),
              R"("address":"127.0.0.1","port":)" + std::to_string(closedPort()));
  auto config = readConfig(doc);
  ASSERT_TRUE(config.ok());
  auto plan = build(*config);
  ASSERT_TRUE(plan.ok()) << plan.error().text();

  auto dev = tun::WintunDevice::create(tun::wintunDll(), "Orlinq", 1400, kProxyAdapterGuid,
                                       tun::WintunDevice::Adapter::openOrCreate);
  ASSERT_TRUE(dev) << dev.error().text();
  {
    auto dp = DataPath::start(*plan, **dev, {});
    ASSERT_TRUE(dp) << dp.error().text();
    ASSERT_TRUE(standin().injectBytes(synPacket()));
    // The stack answers through the adapter's send ring: a SYN-ACK, or a
    // reset once the server cannot be reached; either acknowledges the SYN.
    const Bytes reply = standin().takeBytes(10000);
    ASSERT_GE(reply.size(), 40u);
    EXPECT_EQ(reply[0] >> 4, 4);
    EXPECT_EQ(reply[9], 6);
    const BYTE* t = reply.data() + (reply[0] & 0x0f) * 4;
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{169, 254, 10, 2}));
    EXPECT_EQ(t[0] << 8 | t[1], 80);
    EXPECT_EQ(t[2] << 8 | t[3], 40000);
    EXPECT_TRUE((t[13] & 0x12) == 0x12 || (t[13] & 0x04)) << int(t[13]);
    const uint32_t ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
    EXPECT_EQ(ack, 1001u);
  }
  (*dev)->close();
  EXPECT_EQ(standin().record().liveSessions, 0);
  WSACleanup();
}

}  // namespace
}  // namespace orlinq::proxy
