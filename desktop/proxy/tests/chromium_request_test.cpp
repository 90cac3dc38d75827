// The REALITY real-site visit asks for the page as Chrome on Windows does,
// checked header for header against what Debian's chromium sends (run
// headless in a network namespace of its own, on loopback): the same
// headers in the same order, with only what Linux, headless Chromium says
// of itself turned into what Google Chrome on Windows says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "proxy/stream/reality_stream.h"
#include "testutil/netns.h"
#include "testutil/process.h"

namespace orlinq::proxy {
namespace {

std::vector<std::string> lines(const std::string& request) {
  std::vector<std::string> out;
  std::istringstream in(request);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

void replace(std::string& text, const std::string& from, const std::string& to) {
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

TEST(ChromiumRequest, RealSiteVisitMatchesChromiumsNavigation) {
  if (geteuid() != 0 || !testutil::haveTool("chromium") || !testutil::haveTool("unshare"))
    GTEST_SKIP() << "needs root, chromium and unshare";
  const std::string dir = "/tmp/orlinq-nav-" + std::to_string(getpid());
  testutil::sh("rm -rf " + dir + " && mkdir -p " + dir);
  auto captured = testutil::sh("unshare -n python3 " + std::string(FAR_DIR) + "/chromium_navigation.py " + dir);
  testutil::sh("rm -rf " + dir);
  ASSERT_EQ(captured.status, 0) << captured.text;

  std::vector<std::string> expected = lines(captured.text);
  const std::string version = std::to_string(tls13::kChromeMajorVersion);
  for (std::string& line : expected) {
    if (line.rfind("User-Agent: ", 0) == 0) {
      replace(line, "(X11; Linux x86_64)", "(Windows NT 10.0; Win64; x64)");
      replace(line, "HeadlessChrome/", "Chrome/");
    } else if (line.rfind("sec-ch-ua-platform: ", 0) == 0) {
      line = "sec-ch-ua-platform: \"Windows\"";
    } else if (line.rfind("sec-ch-ua: ", 0) == 0) {
      // Google Chrome adds its own brand; for this version it goes last.
      line += ", \"Google Chrome\";v=\"" + version + "\"";
    }
  }
  RealityPlan plan;
  plan.serverName = "vless.test";
  plan.spiderX = "/spider?from=engine";
  EXPECT_EQ(lines(RealityStream::spiderRequest(plan)), expected) << captured.text;
}

}  // namespace
}  // namespace orlinq::proxy
