// The journal of host changes: its text read back as hostile input, the
// file kept in step with the routes a tunnel places, and the replay after a
// process that never undid them, on the host in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "net/journal.h"
#include "net/route_follow.h"
#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

const IPPrefix kLocal[] = {pfx("10.0.0.0/8"), pfx("172.16.0.0/12")};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct TempDir {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("journal-test-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { std::filesystem::create_directories(dir); }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string file() const { return (dir / "host-journal").string(); }
};

TEST(JournalTest, TextRoundTripsAndHostileTextIsRefusedWhole) {
  const std::vector<JournalRoute> routes{{Luid{100}, pfx("203.0.113.9/32"), ip("192.168.1.1")},
                                         {Luid{100}, pfx("2001:db8::9/128"), ip("fe80::1")}};
  using Kind = JournalSetting::Kind;
  const std::vector<JournalSetting> settings{{Kind::address, Luid{900}, Family::v4, pfx("169.254.10.1/30")},
                                             {Kind::address, Luid{900}, Family::v6, pfx("fd00::1/126")},
                                             {Kind::dnsServers, Luid{900}, Family::v6, {}},
                                             {Kind::weakHostOff, Luid{100}, Family::v4, {}},
                                             {Kind::unreachableRoute, Luid{}, Family::v6, pfx("8000::/1")}};
  const std::string text = journalText(routes, settings);
  EXPECT_EQ(text,
            "orlinq host journal 1\n"
            "route 100 203.0.113.9/32 192.168.1.1\n"
            "route 100 2001:db8::9/128 fe80::1\n"
            "address 900 169.254.10.1/30\n"
            "address 900 fd00::1/126\n"
            "dns 900 ipv6\n"
            "weakhost-off 100 ipv4\n"
            "unreachable 8000::/1\n");
  auto back = parseJournal(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->routes, routes);
  EXPECT_EQ(back->settings, settings);

  const std::string head = "orlinq host journal 1\n";
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "journal: empty"},
      {"orlinq host journal 2\n", "journal: not a journal"},
      {head + "route 100 203.0.113.9/32 192.168.1.1", "journal: line 2 unterminated"},
      {head + "route 100 203.0.113.9/32 fe80::1\n", "journal: line 2 malformed"},    // families differ
      {head + "route 0 203.0.113.9/32 192.168.1.1\n", "journal: line 2 malformed"},  // no interface
      {head + "route 18446744073709551616 1.2.3.4/32 1.1.1.1\n", "journal: line 2 malformed"},
      {head + "route 100 203.0.113.9/33 192.168.1.1\n", "journal: line 2 malformed"},
      {head + "route 100  203.0.113.9/32 192.168.1.1\n", "journal: line 2 malformed"},
      {head + "route 100 203.0.113.9/32 192.168.1.1 x\n", "journal: line 2 malformed"},
      {head + "address 100 203.0.113.9/32 192.168.1.1\n", "journal: line 2 malformed"},
      {head + "route +100 203.0.113.9/32 192.168.1.1\n", "journal: line 2 malformed"},
      {head + "route 100 fe80::1%eth0/128 fe80::1\n", "journal: line 2 malformed"},
      {head + "address 0 169.254.10.1/30\n", "journal: line 2 malformed"},
      {head + "address 900 169.254.10.1\n", "journal: line 2 malformed"},
      {head + "dns 900 ipv5\n", "journal: line 2 malformed"},
      {head + "dns 900\n", "journal: line 2 malformed"},
      {head + "weakhost-off 100 ipv4 ipv6\n", "journal: line 2 malformed"},
      {head + "weakhost-on 100 ipv4\n", "journal: line 2 malformed"},
      {head + "unreachable 100 8000::/1\n", "journal: line 2 malformed"},
      {head + "unreachable 8000::1\n", "journal: line 2 malformed"},
      {head + std::string(kJournalMaxBytes, '#'), "journal: too long"},
  };
  for (const auto& c : bad) {
    auto r = parseJournal(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.error) << c.text.substr(0, 80);
  }
  std::string many = head;
  for (std::size_t i = 0; i < kJournalMaxEntries; ++i) many += "route 1 1.2.3.4/32 1.1.1.1\n";
  EXPECT_TRUE(parseJournal(many));
  EXPECT_EQ(parseJournal(many + "dns 1 ipv4\n").error().text(), "journal: too many entries");
}

// The file follows the routes: written before routeAll adds them, holding
// what is in place after a move, gone once everything is undone.
TEST(JournalTest, TheFileHoldsExactlyThePhysicalRoutesInPlace) {
  TempDir t;
  HostFixture f;
  f.host.addRouteRow(kEth, "172.16.0.0/12", "192.168.1.1", 5);  // the user's own: never recorded
  Journal journal;
  journal.start(t.file());
  std::vector<std::string> seenAtAdd;
  f.host.before = [&](const Call& c) -> std::optional<Error> {
    if (c.op == Op::AddRoute && c.luid == Luid{kEth}) seenAtAdd.push_back(readFile(t.file()));
    return std::nullopt;
  };
  auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal, &journal);
  ASSERT_TRUE(undo) << undo.error().text();
  const std::string placed =
      "orlinq host journal 1\nroute 100 203.0.113.9/32 192.168.1.1\nroute 100 10.0.0.0/8 192.168.1.1\n";
  EXPECT_EQ(readFile(t.file()), placed);
  ASSERT_EQ(seenAtAdd.size(), 2u);
  EXPECT_NE(seenAtAdd[0].find("203.0.113.9/32"), std::string::npos);  // recorded before it was made
  EXPECT_NE(seenAtAdd[1].find("10.0.0.0/8"), std::string::npos);

  f.host.before = nullptr;
  RouteFollower follower(f.host, Luid{kTun}, std::vector<IPPrefix>(std::begin(kLocal), std::end(kLocal)),
                         std::move(*undo));
  std::erase_if(f.host.state.routes, [](const FakeRoute& r) { return r.destination == pfx("0.0.0.0/0") && r.luid == Luid{kEth}; });
  ASSERT_EQ(follower.follow(), RouteFollower::Step::moved);
  EXPECT_EQ(readFile(t.file()),
            "orlinq host journal 1\nroute 200 203.0.113.9/32 10.0.0.1\nroute 200 10.0.0.0/8 10.0.0.1\n"
            "route 200 172.16.0.0/12 10.0.0.1\n");
  follower.undo();
  EXPECT_FALSE(std::filesystem::exists(t.file()));
  EXPECT_TRUE(journal.routes().empty());
}

// A process killed while up: the next one removes what its journal names
// and is still in place, and nothing else, then the file.
TEST(JournalTest, ReplayRemovesOnlyTheRecordedRoutesStillInPlace) {
  TempDir t;
  HostFixture f;
  {
    Journal journal;
    journal.start(t.file());
    auto undo = routeAll(f.host, &f.tunnel, pfx("10.8.0.2/24"), ip("203.0.113.9"), kLocal, &journal);
    ASSERT_TRUE(undo);
    // Killed while up: the host and the file as they were then, before any undo.
    const FakeState killed = f.host.state;
    const std::string left = readFile(t.file());
    undo->run();
    f.host.state = killed;
    writeFile(t.file(), left);
  }
  // Gone meanwhile: one of them; changed: another now has another gateway.
  std::erase_if(f.host.state.routes, [](const FakeRoute& r) { return r.destination == pfx("10.0.0.0/8"); });
  for (auto& r : f.host.state.routes)
    if (r.destination == pfx("172.16.0.0/12")) r.nextHop = ip("192.168.1.254");
  FakeState expected = f.host.state;
  std::erase_if(expected.routes, [](const FakeRoute& r) { return r.destination == pfx("203.0.113.9/32"); });

  f.host.calls.clear();
  auto removed = replayJournal(f.host, t.file());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(f.host.state, expected);
  EXPECT_FALSE(std::filesystem::exists(t.file()));
  std::vector<Op> ops;
  for (const Call& c : f.host.calls) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<Op>{Op::RouteTable, Op::DeleteRoute}));

  // Nothing left: a second replay has nothing to do.
  EXPECT_EQ(*replayJournal(f.host, t.file()), 0);
}

// The settings a process left: each is undone only while it is still as
// recorded, and an interface that is gone is no error.
TEST(JournalTest, ReplayUndoesTheRecordedSettingsStillInPlace) {
  TempDir t;
  HostFixture f;
  using Kind = JournalSetting::Kind;
  f.host.state.addresses.push_back({Luid{kTun}, pfx("169.254.10.1/30")});
  f.host.state.find(Luid{kTun})->dns[Family::v4] = DnsSettings{"10.8.0.1", "", false};
  f.host.state.find(Luid{kEth})->ip[Family::v4].weakHostSend = false;
  f.host.state.find(Luid{kWifi})->ip[Family::v4].weakHostSend = true;
  FakeState expected = f.host.state;
  std::erase_if(expected.addresses, [](const FakeAddress& a) { return a.address == pfx("169.254.10.1/30"); });
  expected.find(Luid{kTun})->dns[Family::v4] = DnsSettings{"", "", false};
  expected.find(Luid{kEth})->ip[Family::v4].weakHostSend = true;
  writeFile(t.file(), journalText({}, std::vector<JournalSetting>{
                                          {Kind::weakHostOff, Luid{kEth}, Family::v4, {}},
                                          {Kind::weakHostOff, Luid{kWifi}, Family::v4, {}},  // on again meanwhile
                                          {Kind::address, Luid{kTun}, Family::v4, pfx("169.254.10.1/30")},
                                          {Kind::address, Luid{kTun}, Family::v4, pfx("169.254.99.1/30")},  // gone
                                          {Kind::dnsServers, Luid{kTun}, Family::v4, {}},
                                          {Kind::dnsServers, Luid{555}, Family::v4, {}},  // adapter gone
                                      }));
  auto undone = replayJournal(f.host, t.file());
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_EQ(*undone, 3);
  EXPECT_EQ(f.host.state, expected);
  EXPECT_FALSE(std::filesystem::exists(t.file()));
}

TEST(JournalTest, AMalformedJournalIsRemovedWithoutTouchingTheHost) {
  TempDir t;
  HostFixture f;
  f.host.addRouteRow(kEth, "203.0.113.9/32", "192.168.1.1", 0);
  writeFile(t.file(), "orlinq host journal 1\nroute 100 203.0.113.9/32 192.168.1.1\nroute 100 junk\n");
  const FakeState before = f.host.state;
  auto removed = replayJournal(f.host, t.file());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "journal: line 3 malformed");
  EXPECT_EQ(f.host.state, before);
  EXPECT_TRUE(f.host.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(t.file()));

  std::filesystem::create_directory(t.file());  // not a file at all
  EXPECT_EQ(replayJournal(f.host, t.file()).error().text(), "journal: not a regular file");
  EXPECT_EQ(f.host.state, before);
}

}  // namespace
}  // namespace orlinq::net::testutil
