// The IPv6 block for an adapter without IPv6, on the host in memory: when
// it is placed at all, that it is journaled first, and that a failure or
// its end leaves neither routes nor records behind.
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
      {"Windows: no unreachable routes, a warning", false, true, false, 1},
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
    EXPECT_EQ(f.host.state.unreachable, c.placed ? halves : std::vector<IPPrefix>{});
    block->reset();
    EXPECT_TRUE(f.host.state.unreachable.empty());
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
