// Server address resolution: literals taken as written without a query,
// names by their first IPv4 answer, resolver failures passed up unchanged.
#include "helper/engines/lookup.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <netdb.h>
#endif

#include "helper/engines/tests/fake_resolver.h"

namespace orlinq {
namespace {

using testutil::FakeResolver;
using testutil::ip;

TEST(LookupIP, LiteralsAreReturnedAsWrittenWithoutAQuery) {
  struct Case {
    const char* host;
    const char* text;
    bool v6;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
      {"::", "::", true},
      // A mapped literal stays IPv6; a zone stays on.
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"fe80::1%12", "fe80::1%12", true},
  };
  for (const auto& c : cases) {
    FakeResolver fake;
    auto a = lookupIP(c.host, fake.fn());
    ASSERT_TRUE(a.ok()) << c.host << ": " << a.error().text();
    EXPECT_EQ(a->str(), c.text);
    EXPECT_EQ(a->is6(), c.v6) << c.host;
    EXPECT_TRUE(fake.asked.empty()) << c.host;
  }
}

TEST(LookupIP, EverythingElseGoesToTheResolverWhoseErrorPassesUp) {
  const std::string hosts[] = {
      "vpn.example.com", "[2001:db8::1]", "192.0.2.7:51820", "[2001:db8::1]:51820", "",
      " 192.0.2.7",      "192.0.2.7 ",    "192.0.2.7\n",     "010.0.0.1",         "1.2.3",
      "192.0.2.256",     "10.0.0.0/8",    "fe80::1%",        "2001:db8::1/64",
      std::string("192.0.2.7\0", 10),
  };
  for (const auto& host : hosts) {
    FakeResolver fake;
    fake.answer = Error("Temporary failure in name resolution");
    auto a = lookupIP(host, fake.fn());
    ASSERT_FALSE(a.ok()) << host;
    EXPECT_EQ(a.error().text(), "Temporary failure in name resolution");
    ASSERT_EQ(fake.asked.size(), 1u) << host;
    EXPECT_EQ(fake.asked[0], host);  // untrimmed, as it arrived
  }
}

TEST(LookupIP, TakesTheFirstIPv4AnswerInTheResolversOrder) {
  struct Case {
    std::vector<const char*> answers;
    const char* want;
  } cases[] = {
      {{"192.0.2.1"}, "192.0.2.1"},
      {{"192.0.2.1", "192.0.2.2"}, "192.0.2.1"},
      {{"2001:db8::2", "192.0.2.9"}, "192.0.2.9"},
      {{"2001:db8::2", "2001:db8::3", "192.0.2.9", "192.0.2.1"}, "192.0.2.9"},
      // A mapped answer counts as IPv4 and comes back as plain IPv4.
      {{"::ffff:198.51.100.4", "192.0.2.1"}, "198.51.100.4"},
      {{"2001:db8::2", "::ffff:198.51.100.4"}, "198.51.100.4"},
  };
  for (const auto& c : cases) {
    FakeResolver fake;
    std::vector<IPAddr> answers;
    for (const char* a : c.answers) answers.push_back(ip(a));
    fake.answer = answers;
    auto a = lookupIP("vpn.example.com", fake.fn());
    ASSERT_TRUE(a.ok()) << c.want << ": " << a.error().text();
    EXPECT_TRUE(a->is4()) << c.want;
    EXPECT_EQ(a->str(), c.want);
    EXPECT_EQ(fake.asked, std::vector<std::string>{"vpn.example.com"});
  }
}

TEST(LookupIP, NoIPv4AnswerIsAnErrorNamingTheHostAsItArrived) {
  const std::vector<std::vector<const char*>> answerSets = {
      {},
      {"2001:db8::1"},
      {"2001:db8::1", "fe80::1", "::1"},
  };
  for (const auto& set : answerSets) {
    FakeResolver fake;
    std::vector<IPAddr> answers;
    for (const char* a : set) answers.push_back(ip(a));
    fake.answer = answers;
    auto a = lookupIP(" V6only.Example ", fake.fn());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "no address for  V6only.Example ");
  }
}

// The real resolver, on a name every system knows without asking a server.
TEST(SystemResolve, LocalhostHasTheLoopbackAddress) {
  auto a = lookupIP("localhost");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->str(), "127.0.0.1");
}

TEST(SystemResolve, AnEmptyNameIsRefusedWithTheSystemsText) {
  for (const std::string& host : {std::string(), std::string("localhost\0x", 11)}) {
    auto answers = systemResolve(host);
    ASSERT_FALSE(answers.ok());
#ifdef _WIN32
    EXPECT_FALSE(answers.error().text().empty());
#else
    EXPECT_EQ(answers.error().text(), gai_strerror(EAI_NONAME));
#endif
  }
}

TEST(BoundedResolver, GivesUpOnAResolverThatNeverAnswers) {
  struct State {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto state = std::make_shared<State>();
  Resolver silent = [state](const std::string&) -> Result<std::vector<IPAddr>> {
    state->released.wait();
    return std::vector<IPAddr>{testutil::ip("192.0.2.1")};
  };
  Resolver bounded = boundedResolver(silent, std::chrono::milliseconds(20));
  auto r = lookupIP("vpn.invalid", bounded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "name resolution timed out");
  // Queries left running are bounded too.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bounded("vpn.invalid"));
  auto busy = bounded("vpn.invalid");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "name resolution busy");
  state->release.set_value();
  // An answer in time passes through unchanged.
  FakeResolver fake;
  fake.answer = std::vector<IPAddr>{testutil::ip("2001:db8::1"), testutil::ip("192.0.2.7")};
  auto quick = lookupIP("vpn.example", boundedResolver(fake.fn(), std::chrono::seconds(30)));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->str(), "192.0.2.7");
}

}  // namespace
}  // namespace orlinq
