// The read-only half of the Windows adapter, really run under Wine, whose IP
// Helper answers from the Linux host it runs on: the physical default route
// and the interface counters are checked against the host's own files
// (Wine shows the Linux root as drive Z:). Wine 8 aborts in
// GetIpInterfaceEntry, so IP-interface rows alone are answered here, each
// with metric 0 (Linux has no interface metric); everything else is the
// real adapter.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/dns.h"
#include "net/route_plan.h"
#include "net/windows/host_windows.h"
#include "net/windows/resume_windows.h"

namespace orlinq::net {
namespace {

struct LinuxDefaultRoute {
  std::string iface;
  std::string gateway;
};

// The default routes of the Linux host's IPv4 table, /proc/net/route.
std::vector<LinuxDefaultRoute> linuxDefaultRoutes() {
  std::ifstream in("Z:\\proc\\net\\route");
  std::string line;
  std::getline(in, line);  // the header
  std::vector<LinuxDefaultRoute> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask;
    if (dest != "00000000" || mask != "00000000") continue;
    const auto g = std::uint32_t(std::stoul(gw, nullptr, 16));  // network order, read little-endian
    out.push_back({iface, std::to_string(g & 0xff) + "." + std::to_string(g >> 8 & 0xff) + "." +
                              std::to_string(g >> 16 & 0xff) + "." + std::to_string(g >> 24)});
  }
  return out;
}

std::uint64_t linuxCounter(const std::string& iface, const char* name) {
  std::ifstream in("Z:\\sys\\class\\net\\" + iface + "\\statistics\\" + name);
  std::uint64_t v = 0;
  in >> v;
  return v;
}

class WineHost final : public WindowsHost {
 public:
  Result<IpInterfaceRow> ipInterface(Luid luid, Family family) override {
    if (auto row = interfaceRow(luid); !row) return row.error();
    return IpInterfaceRow{luid, family, 0, false, 1500, {}};
  }
};

std::string nameOf(WindowsHost& host, Luid luid) {
  auto list = host.adapters();
  if (!list) return {};
  for (const AdapterEntry& a : *list) {
    auto l = host.luidFromIndex(a.ifIndex);
    if (l && *l == luid) return a.friendlyName;
  }
  return {};
}

TEST(WineHostTest, PhysicalRouteIsADefaultRouteOfTheHost) {
  WineHost host;
  const auto hostRoutes = linuxDefaultRoutes();
  auto r = physicalRoute(host, Luid{0});
  if (hostRoutes.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no default route");
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  const std::string iface = nameOf(host, r->luid);
  bool found = false;
  for (const auto& d : hostRoutes) found |= d.iface == iface && d.gateway == r->gateway.str();
  EXPECT_TRUE(found) << iface << " via " << r->gateway.str();
  // With that interface taken for the tunnel, it is never chosen.
  auto other = physicalRoute(host, r->luid);
  if (other) {
    EXPECT_FALSE(other->luid == r->luid);
  }
}

TEST(WineHostTest, IfaceBytesReadsTheInterfaceCounters) {
  WindowsHost host;
  auto list = host.adapters();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  int checked = 0;
  for (const AdapterEntry& a : *list) {
    const std::uint64_t rx0 = linuxCounter(a.friendlyName, "rx_bytes"), tx0 = linuxCounter(a.friendlyName, "tx_bytes");
    const InterfaceBytes b = ifaceBytes(host, a.friendlyName);
    const std::uint64_t rx1 = linuxCounter(a.friendlyName, "rx_bytes"), tx1 = linuxCounter(a.friendlyName, "tx_bytes");
    if (rx1 == 0 && tx1 == 0) continue;  // not a Linux interface name, or idle
    EXPECT_GE(b.received, rx0) << a.friendlyName;
    EXPECT_LE(b.received, rx1) << a.friendlyName;
    EXPECT_GE(b.sent, tx0) << a.friendlyName;
    EXPECT_LE(b.sent, tx1) << a.friendlyName;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  EXPECT_EQ(ifaceBytes(host, "no such adapter"), InterfaceBytes{});
}

TEST(WineHostTest, NamesMatchExactly) {
  WindowsHost host;
  auto list = host.adapters();
  ASSERT_TRUE(list);
  for (const AdapterEntry& a : *list) {
    if (linuxCounter(a.friendlyName, "rx_bytes") == 0) continue;
    std::string upper = a.friendlyName;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (upper != a.friendlyName) {
      EXPECT_EQ(ifaceBytes(host, upper), InterfaceBytes{}) << upper;
    }
  }
}

// The resume notice loads its functions from System32's powrprof.dll at run
// time; Wine's registers and never calls back, so this shows the names and
// the registration, and that dropping a notice (and a watch holding one)
// returns.
TEST(WineHostTest, ResumeNoticeRegistersAndEnds) {
  auto notice = ResumeNotice::start([] {});
  ASSERT_TRUE(notice) << notice.error().text();
  auto second = ResumeNotice::start([] {});
  ASSERT_TRUE(second) << second.error().text();
  notice->reset();
  second->reset();
}

}  // namespace
}  // namespace orlinq::net
