#include "helper/local.h"

#include <gtest/gtest.h>

namespace orlinq {
namespace {

std::vector<std::string> texts(const PrefixList& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.str());
  return out;
}

TEST(ParseLocal, ChecksEachEntryAndSortsByFamily) {
  struct {
    std::vector<std::string> v4, v6;
    const char* error;  // nullptr: accepted
    std::vector<std::string> want4 = {}, want6 = {};
  } cases[] = {
      {{"10.0.0.0/8"}, {}, nullptr, {"10.0.0.0/8"}},
      {{"1.2.3.4/32"}, {}, nullptr, {"1.2.3.4/32"}},
      {{"2001:db8::/32"}, {}, nullptr, {}, {"2001:db8::/32"}},
      {{}, {"192.168.0.0/16"}, nullptr, {"192.168.0.0/16"}},
      {{}, {"::ffff:10.0.0.0/104"}, nullptr, {}, {"::ffff:10.0.0.0/104"}},
      {{"10.0.0.0/8", "2001:db8::/32"}, {"172.16.0.0/12"}, nullptr,
       {"10.0.0.0/8", "172.16.0.0/12"}, {"2001:db8::/32"}},
      {{"10.0.0.0/8", "10.0.0.0/8"}, {}, nullptr, {"10.0.0.0/8", "10.0.0.0/8"}},
      {{"10.0.0.1/8"}, {}, "invalid local range"},
      {{"0.0.0.0/0"}, {}, "invalid local range"},
      {{}, {"::/0"}, "invalid local range"},
      {{"10.0.0.0/33"}, {}, "invalid local range"},
      {{"010.0.0.0/8"}, {}, "invalid local range"},
      {{"10.0.0.0/08"}, {}, "invalid local range"},
      {{"10.0.0.0"}, {}, "invalid local range"},
      {{}, {"fe80::%eth0/64"}, "invalid local range"},
      {{""}, {}, "invalid local range"},
      {{" 10.0.0.0/8"}, {}, "invalid local range"},
      {{"10.0.0.0/8", "1.1.1.1/8"}, {"2001:db8::/32"}, "invalid local range"},
  };
  for (const auto& c : cases) {
    auto r = parseLocal(LocalRanges{{c.v4.begin(), c.v4.end()}, {c.v6.begin(), c.v6.end()}});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(texts(r->v4), c.want4);
    EXPECT_EQ(texts(r->v6), c.want6);
  }
}

TEST(ParseLocal, NoListsGiveNoPrefixes) {
  for (const std::optional<LocalRanges>& in : {std::optional<LocalRanges>{}, std::optional(LocalRanges{})}) {
    auto r = parseLocal(in);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->v4.empty() && r->v6.empty());
  }
}

TEST(ParseLocal, CountLimitComesBeforeAnyEntryCheck) {
  LocalRanges full;
  full.v4.assign(200000, "10.0.0.0/8");
  full.v6.assign(200000, "2001:db8::/32");
  auto r = parseLocal(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v4.size() + r->v6.size(), kMaxLocalRanges);

  full.v6.push_back("not a prefix");
  r = parseLocal(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many local ranges");
}

}  // namespace
}  // namespace orlinq
