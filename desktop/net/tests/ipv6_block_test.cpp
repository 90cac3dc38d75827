// The IPv6 block for an adapter without IPv6, on the host in memory: when
// it is placed at all, as unreachable routes (journaled first) or as
// filters (a Windows host), and that a failure or its end leaves neither
// routes, filters nor records behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "net/ipv6_block.h"
#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

TEST(Ipv6BlockTest, PlacedOnlyWhenIPv6CouldLeaveElsewhere) {
  const struct {
    const char* name;
    bool unreachableRoutes;
    bool ipv6DefaultElsewhere;
    bool placed;
    std::size_t logLines;
  } cases[] = {
      {"a Linux host with an IPv6 default route", true, true, true, 1},
      {"no IPv6 default route: nothing can leave", true, false, false, 0},
      {"Windows: no unreachable routes, filters", false, true, true, 1},
      {"Windows without an IPv6 default route", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture f;
    f.host.unreachableRoutes = c.unreachableRoutes;
    if (!c.ipv6DefaultElsewhere)
      std::erase_if(f.host.state.routes, [](const FakeRoute& r) { return r.destination == pfx("::/0"); });
    // The tunnel's own IPv6 default route is not a way out.
    f.host.addRouteRow(kTun, "::/0", "::", 0);
    std::vector<std::string> lines;
    log::setSink([&](std::string_view line) { lines.emplace_back(line); });
    auto block = keepIpv6In(f.host, Luid{kTun}, nullptr);
    log::setSink(nullptr);
    ASSERT_TRUE(block) << block.error().text();
    EXPECT_EQ(*block != nullptr, c.placed);
    EXPECT_EQ(lines.size(), c.logLines);
    const std::vector<IPPrefix> halves{pfx("::/1"), pfx("8000::/1")};
    const bool routes = c.placed && c.unreachableRoutes, filters = c.placed && !c.unreachableRoutes;
    EXPECT_EQ(f.host.state.unreachable, routes ? halves : std::vector<IPPrefix>{});
    EXPECT_EQ(f.host.state.filterSessions, filters ? 1 : 0);
    EXPECT_EQ(f.host.state.filters.size(), filters ? 10u : 0u);
    if (c.placed) {
      EXPECT_NE(lines[0].find("IPv6 is blocked outside the tunnel"), std::string::npos) << lines[0];
    }
    block->reset();
    EXPECT_TRUE(f.host.state.unreachable.empty());
    EXPECT_EQ(f.host.state.filterSessions, 0);
    EXPECT_TRUE(f.host.state.filters.empty());
  }
}

// On Windows: in one transaction of a session of its own, a sublayer and,
// at the IPv6 connect and receive-accept layers, permits for loopback, the
// link and the helper's file, then a hard block of the rest; gone with the
// block. A failure at any call of the sequence leaves the host as it was.
TEST(Ipv6BlockTest, WindowsFiltersAllButLoopbackTheLinkAndTheHelper) {
  HostFixture f;
  const FakeState before = f.host.state;
  auto block = keepIpv6In(f.host, Luid{kTun}, nullptr);
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_TRUE(*block);
  ASSERT_EQ(f.host.state.sublayers.size(), 1u);
  EXPECT_EQ(f.host.state.sublayers[0].key, kIpv6FilterSublayer);
  EXPECT_EQ(f.host.state.sublayers[0].weight, 0xFFFF);
  std::vector<FilterRule> want;
  for (FilterLayer layer : {FilterLayer::connectV6, FilterLayer::recvAcceptV6}) {
    FilterRule permit;
    permit.layer = layer;
    permit.permit = true;
    permit.weight = 15;
    permit.name = "Orlinq IPv6 over loopback";
    permit.loopback = true;
    want.push_back(permit);
    permit.loopback = false;
    permit.name = "Orlinq IPv6 on the link";
    permit.remoteAddress = pfx("fe80::/10");
    want.push_back(permit);
    permit.remoteAddress = pfx("ff02::/16");
    want.push_back(permit);
    permit.remoteAddress.reset();
    permit.name = "Orlinq IPv6 of the helper";
    permit.weight = 14;
    permit.program = f.host.program;
    want.push_back(permit);
    FilterRule block;
    block.name = "Orlinq IPv6 outside the tunnel";
    block.layer = layer;
    block.hard = true;
    want.push_back(block);
  }
  std::vector<FilterRule> got;
  for (const FakeFilter& filter : f.host.state.filters) {
    EXPECT_EQ(filter.sublayer, kIpv6FilterSublayer);
    got.push_back(filter.rule);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(f.host.state.unreachable.empty());
  block->reset();
  EXPECT_EQ(f.host.state, before);

  const struct {
    Op op;
    int nth;  // which call of it fails, from 1
    const char* error;
  } failures[] = {
      {Op::ProgramPath, 1, "block ipv6 outside the tunnel: program file: boom"},
      {Op::OpenFilterSession, 1, "block ipv6 outside the tunnel: boom"},
      {Op::BeginFilters, 1, "block ipv6 outside the tunnel: begin: boom"},
      {Op::AddSublayer, 1, "block ipv6 outside the tunnel: sublayer: boom"},
      {Op::AddFilter, 1, "block ipv6 outside the tunnel: filter: boom"},
      {Op::AddFilter, 10, "block ipv6 outside the tunnel: filter: boom"},
      {Op::CommitFilters, 1, "block ipv6 outside the tunnel: commit: boom"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error + std::string(" at call ") + std::to_string(c.nth));
    int seen = 0;
    f.host.before = [&](const Call& call) -> std::optional<Error> {
      if (call.op == c.op && ++seen == c.nth) return Error("boom");
      return std::nullopt;
    };
    auto failed = keepIpv6In(f.host, Luid{kTun}, nullptr);
    f.host.before = nullptr;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
    EXPECT_EQ(f.host.state, before);
  }
}

TEST(Ipv6BlockTest, JournaledBeforeItIsPlacedAndNothingLeftAfterAFailure) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ipv6-block-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "host-journal").string();
  for (bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails ? "the second route fails" : "both placed");
    HostFixture f;
    f.host.unreachableRoutes = true;
    Journal journal;
    journal.start(file);
    f.host.before = [&](const Call& c) -> std::optional<Error> {
      if (c.op != Op::AddUnreachableRoute) return std::nullopt;
      const auto records = journal.settings();
      if (std::none_of(records.begin(), records.end(), [&](const JournalSetting& s) {
            return s.kind == JournalSetting::Kind::unreachableRoute && s.address == *c.destination;
          }))
        return Error("not journaled first");
      if (secondFails && *c.destination == pfx("8000::/1")) return Error("No buffer space available");
      return std::nullopt;
    };
    auto block = keepIpv6In(f.host, Luid{kTun}, &journal);
    if (secondFails) {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().text(),
                "block ipv6 outside the tunnel: add unreachable 8000::/1: No buffer space available");
    } else {
      ASSERT_TRUE(block) << block.error().text();
      EXPECT_EQ(f.host.state.unreachable.size(), 2u);
      EXPECT_TRUE(std::filesystem::exists(file));
      block->reset();
    }
    EXPECT_TRUE(f.host.state.unreachable.empty());
    EXPECT_TRUE(journal.settings().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlinq::net::testutil
