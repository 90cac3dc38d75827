// REALITY toward the test server (kRealityServers in datapath_netns.h):
// each TLS 1.3 suite and the server's record habits carry traffic; a client
// the server does not accept reaches the real site, visits it and fails
// that connection, and nothing of VLESS reaches the real site.
#include "proxy/tests/datapath_netns.h"

namespace orlinq::proxy {
namespace {

class RealityNetns : public testutil::DataPathNetns {
 protected:
  static bool logHas(const std::string& file, const std::string& text) {
    return testutil::run("grep -qF '" + text + "' " + file).status == 0;
  }
  static std::string dns(const std::string& host) {
    return testutil::run(inC("dig @" + host + " +short +time=3 +tries=2 example.test")).text;
  }
};

TEST_F(RealityNetns, EachSuiteAndRecordHabitCarriesTcpAndUdp) {
  // AES-128-GCM plain; AES-256-GCM with every record padded (handshake
  // too) and a KeyUpdate that asks for ours; ChaCha20-Poly1305 with three
  // empty records after the handshake.
  auto want = testutil::run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                            "\"); import far_servers, hashlib; "
                            "print(hashlib.sha256(far_servers.pattern(3000000)).hexdigest())'");
  for (const char* host : {"10.77.2.12", "10.77.2.13", "10.77.2.14"}) {
    // Two requests on one connection: the second goes after the server's
    // KeyUpdate, under our next key.
    const std::string url = "http://" + std::string(host) + ":8080/whoami";
    EXPECT_EQ(curl(url + " " + url), "10.77.2.110.77.2.1") << host;
    auto got = testutil::run(inC("sh -c 'curl -s -m 30 http://" + std::string(host) +
                                 ":8080/blob?n=3000000 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text) << host;
    EXPECT_EQ(dns(host), "10.77.2.1\n") << host;
  }
  // Every handshake selected X25519MLKEM768: the server prefers it, as
  // current servers do, and our hello offers a share for it.
  for (int port : {11443, 11444, 11445}) {
    const std::string log = dir_ + "/reality-" + std::to_string(port) + ".log";
    EXPECT_TRUE(logHas(log, "authenticated")) << port;
    EXPECT_EQ(testutil::run("grep '^group: ' " + log + " | sort -u").text, "group: X25519MLKEM768\n") << port;
  }
  EXPECT_TRUE(logHas(dir_ + "/reality-11444.log", "key update"));
}

TEST_F(RealityNetns, ServerThatDoesNotAcceptTheClientFailsTheConnectionCleanly) {
  // A wrong public key, a short ID the server does not know, a clock off by
  // ten minutes, a client version below the server's minimum.
  const std::pair<const char*, int> cases[] = {
      {"10.77.2.15", 11443}, {"10.77.2.16", 11443}, {"10.77.2.17", 11446}, {"10.77.2.18", 11447}};
  for (auto [host, port] : cases) {
    const std::string site = siteLog(port);
    testutil::run("rm -f " + site);
    auto r = testutil::run(inC("curl -s -m 10 http://" + std::string(host) + ":8080/whoami"));
    EXPECT_NE(r.status, 0) << host << ": " << r.text;
    // The real site was visited as a browser would, at the spiderX path.
    EXPECT_TRUE(logHas(site, "GET /spider?from=engine HTTP/1.1")) << host;
    EXPECT_TRUE(logHas(site, "Host: vless.test")) << host;
    // And saw no VLESS request: version 0 and the user ID never reach it.
    auto hex = testutil::run("od -An -tx1 -v " + site + " | tr -d ' \\n'");
    EXPECT_EQ(hex.text.find("005783a3e7e37351cd8642c83782b807c5"), std::string::npos) << host;
  }
  EXPECT_TRUE(logHas(dir_ + "/engine.log", "reality: the server did not prove itself: the real site vless.test"))
      << testutil::run("cat " + dir_ + "/engine.log").text;
  // A real site whose certificate is not valid for serverName is not
  // visited at all.
  testutil::run("rm -f " + siteLog(11443));
  EXPECT_NE(testutil::run(inC("curl -s -m 10 http://10.77.2.19:8080/whoami")).status, 0);
  EXPECT_FALSE(logHas(siteLog(11443), "GET"));
  EXPECT_TRUE(logHas(dir_ + "/engine.log", "its certificate is not valid for other.test"))
      << testutil::run("cat " + dir_ + "/engine.log").text;
  // The accepted outbound still works.
  EXPECT_EQ(curl("http://10.77.2.12:8080/whoami"), "10.77.2.1");
}

}  // namespace
}  // namespace orlinq::proxy
