#include "helper/engines/engines.h"

#include <gtest/gtest.h>

#include "helper/service.h"

namespace orlinq {
namespace {

// A resolver that knows one name and counts its queries.
struct CountingResolver {
  int queries = 0;
  Resolver fn() {
    return [this](const std::string& host) -> Result<std::vector<IPAddr>> {
      ++queries;
      if (host == "vpn.test") return std::vector<IPAddr>{IPAddr::v4({192, 0, 2, 7})};
      return Error("lookup " + host + ": no such host");
    };
  }
};

AWGConfig goodConfig() {
  AWGConfig c;
  c.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.serverKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  c.address = "10.8.0.2/24";
  c.dns = "9.9.9.9";
  c.mtu = 1400;
  c.host = "vpn.test";
  c.port = 51820;
  c.params.emplace();
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) (*c.params)[k] = "0";
  return c;
}

TEST(PlanAWG, ChecksInOrderAndStopsAtTheFirstFault) {
  struct {
    const char* name;
    void (*change)(AWGConfig&);
    const char* error;
    int queries;
  } cases[] = {
      {"missing port", [](AWGConfig& c) { c.port = 0; }, "invalid port", 0},
      {"port too large", [](AWGConfig& c) { c.port = 65536; }, "invalid port", 0},
      {"bad port and address", [](AWGConfig& c) { c.port = -1; c.address = "x"; }, "invalid port", 0},
      {"address without length", [](AWGConfig& c) { c.address = "10.8.0.2"; }, "invalid address", 0},
      {"address with zone", [](AWGConfig& c) { c.address = "fe80::1%1/64"; }, "invalid address", 0},
      {"unknown host and bad keys", [](AWGConfig& c) { c.host = "nope"; c.privateKey = "x"; },
       "lookup nope: no such host", 1},
      {"bad key", [](AWGConfig& c) { c.serverKey = "abc="; }, "invalid key", 1},
      {"missing parameters", [](AWGConfig& c) { c.params.reset(); }, "invalid connection settings", 1},
  };
  for (const auto& c : cases) {
    AWGConfig config = goodConfig();
    c.change(config);
    CountingResolver r;
    auto plan = planAWG(config, r.fn());
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().text(), c.error) << c.name;
    EXPECT_EQ(r.queries, c.queries) << c.name;
  }
}

TEST(PlanAWG, FillsInDefaults) {
  struct {
    int64_t mtu;
    int64_t want;
  } mtus[] = {{0, 1280}, {575, 1280}, {576, 576}, {1500, 1500}, {1501, 1280}};
  for (const auto& m : mtus) {
    AWGConfig config = goodConfig();
    config.mtu = m.mtu;
    CountingResolver r;
    auto plan = planAWG(config, r.fn());
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->mtu, m.want) << m.mtu;
  }
  struct {
    const char* dns;
    const char* want;
  } dnss[] = {{"", "1.1.1.1"}, {"dns.example", "1.1.1.1"}, {"9.9.9.9", "9.9.9.9"},
              {"2606:4700::1111", "2606:4700::1111"}};
  for (const auto& d : dnss) {
    AWGConfig config = goodConfig();
    config.dns = d.dns;
    CountingResolver r;
    auto plan = planAWG(config, r.fn());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->dns.str(), d.want);
  }
  CountingResolver r;
  auto plan = planAWG(goodConfig(), r.fn());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->address.str(), "10.8.0.2/24");
  EXPECT_EQ(plan->server.str(), "192.0.2.7");
  EXPECT_NE(plan->uapi.find("\nendpoint=192.0.2.7:51820\n"), std::string::npos);
}

TEST(DefaultEngines, FailClearlyAfterTheChecks) {
  Service svc(defaultEngines());
  Request up;
  up.cmd = "up";
  up.engine = "awg";
  up.awg = goodConfig();
  up.awg->host = "192.0.2.7";
  // The real engine would change this host; only its checks run here.
  up.awg->port = 0;
  EXPECT_EQ(svc.handle(up).error, "invalid port");

  up.engine = "xray";
  up.outbound = R"({"protocol":"vless","settings":{"address":"192.0.2.7","port":443}})";
  // The engine refuses the document before it touches the host.
  EXPECT_EQ(svc.handle(up).error, R"(xray config: outbounds[0].settings.id: missing, and "vless" needs it)");
  up.outbound = R"({"protocol":"vmess"})";
  EXPECT_EQ(svc.handle(up).error, "unsupported connection type");
}

}  // namespace
}  // namespace orlinq
