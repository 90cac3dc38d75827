// The "up" requests in examples/, read as orlinq-ctl sends them (the file
// joined into one line): each decodes, its local ranges parse, and each
// engine's plan is made from it; for "xray" the proxy engine reads and
// builds the configuration document.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/json_value.h"
#include "helper/engines/engines.h"
#include "helper/engines/tests/fake_resolver.h"
#include "helper/local.h"
#include "proxy/config.h"
#include "proxy/plan.h"

namespace orlinq {
namespace {

std::string asOneLine(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// "network+security", with "+vision" for the Vision flow.
std::string outboundKind(const std::string& outbound) {
  auto v = json::parse(outbound);
  if (!v) return "unreadable";
  auto text = [](const json::Value* at, const char* name) {
    const json::Value* m = at ? at->find(name) : nullptr;
    return m && m->isString() ? m->asString() : std::string();
  };
  const json::Value* stream = v->find("streamSettings");
  std::string kind = text(stream, "network") + "+" + text(stream, "security");
  if (text(v->find("settings"), "flow") == "xtls-rprx-vision") kind += "+vision";
  return kind;
}

TEST(Examples, EveryUpRequestDecodesAndItsEnginePlanBuilds) {
  testutil::FakeResolver resolver;
  resolver.answer = std::vector<IPAddr>{testutil::ip("192.0.2.7")};
  std::set<std::string> engines, kinds;
  for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
    const auto& file = entry.path();
    SCOPED_TRACE(file.filename().string());
    ASSERT_EQ(file.extension(), ".json");
    auto req = decodeRequest(asOneLine(file));
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->cmd, "up");
    auto local = parseLocal(req->local);
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_FALSE(local->v4.empty() && local->v6.empty());
    engines.insert(req->engine);
    if (req->engine == "awg") {
      ASSERT_TRUE(req->awg);
      auto plan = planAWG(*req->awg, resolver.fn());
      EXPECT_TRUE(plan) << plan.error().text();
    } else {
      ASSERT_EQ(req->engine, "xray");
      kinds.insert(outboundKind(req->outbound));
      PrefixList all = local->v4;
      all.insert(all.end(), local->v6.begin(), local->v6.end());
      auto document = planXray(req->outbound, all, resolver.fn());
      ASSERT_TRUE(document) << document.error().text();
      auto config = proxy::readConfig(*document);
      ASSERT_TRUE(config) << config.error().text();
      auto plan = proxy::build(*config);
      EXPECT_TRUE(plan) << plan.error().text();
    }
  }
  EXPECT_EQ(engines, (std::set<std::string>{"awg", "xray"}));
  // One request for each outbound kind the engine takes.
  EXPECT_EQ(kinds, (std::set<std::string>{"tcp+none", "tcp+tls", "ws+none", "ws+tls", "tcp+reality",
                                          "tcp+reality+vision"}));
}

}  // namespace
}  // namespace orlinq
