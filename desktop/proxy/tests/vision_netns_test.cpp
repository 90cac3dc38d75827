// The Vision flow through the engine: 10.77.2.20 is reached over REALITY
// through the REALITY test server on port 11448, 10.77.2.21 over "tls"
// through the same server on port 11449 as an ordinary TLS server; it
// serves Vision (and XUDP) itself and logs each switch of a direction to
// raw records.
#include "proxy/tests/datapath_netns.h"

namespace orlinq::proxy {
namespace {

class VisionNetns : public testutil::DataPathNetns {
 protected:
  static std::string serverLog() { return readFile(dir_ + "/reality-11448.log"); }
  static std::string patternSha(int n) {
    return testutil::run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                         "\"); import far_servers, hashlib; print(hashlib.sha256(far_servers.pattern(" +
                         std::to_string(n) + ")).hexdigest())'")
        .text;
  }
  static std::string downloadSha(const std::string& curlArgs) {
    return testutil::run(inC("sh -c 'curl -s -m 30 " + curlArgs + " | sha256sum | cut -d\" \" -f1'")).text;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(VisionNetns, PlainHttpIsCarriedPaddedWithoutGoingRaw) {
  EXPECT_EQ(curl("http://10.77.2.20:8080/whoami"), "10.77.2.1");
  EXPECT_EQ(downloadSha("http://10.77.2.20:8080/blob?n=3000000"), patternSha(3000000));
  const std::string log = serverLog();
  EXPECT_TRUE(has(log, "authenticated")) << log;
  EXPECT_TRUE(has(log, "group: X25519MLKEM768\n")) << log;
  EXPECT_FALSE(has(log, "group: X25519\n")) << log;
  EXPECT_FALSE(has(log, "raw to the client (tcp 10.77.2.20:8080)")) << log;
  EXPECT_FALSE(has(log, "raw from the client (tcp 10.77.2.20:8080)")) << log;
}

TEST_F(VisionNetns, InnerTls13GoesRawInBothDirections) {
  testutil::run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                "\"); import far_servers; open(\"" + dir_ +
                "/upload\", \"wb\").write(far_servers.pattern(3000000))'");
  // Over REALITY, and over "tls" on our own client.
  const std::pair<const char*, const char*> cases[] = {{"10.77.2.20", "11448"}, {"10.77.2.21", "11449"}};
  for (auto [host, port] : cases) {
    const std::string https = "--cacert " + dir_ + "/ca.pem --resolve vless.test:8443:" + host +
                              " https://vless.test:8443";
    EXPECT_EQ(downloadSha(https + "/blob?n=3000000"), patternSha(3000000)) << host;
    // An upload: its body travels after the client's switch, so it arrives
    // whole only if both ends switched at the same record.
    auto sent = testutil::run(inC("curl -s -m 30 --data-binary @" + dir_ + "/upload " + https + "/upload"));
    EXPECT_EQ(sent.text, "got 3000000 " + patternSha(3000000).substr(0, 64)) << host;
    const std::string log = readFile(dir_ + "/reality-" + port + ".log");
    const std::string target = std::string("(tcp ") + host + ":8443)";
    EXPECT_TRUE(has(log, "vision: raw to the client " + target)) << log;
    EXPECT_TRUE(has(log, "vision: raw from the client " + target)) << log;
    EXPECT_FALSE(has(log, "vision: vless")) << log;
  }
}

// The application waits for the server's banner before it sends anything:
// the request must go without it, under Vision as over plain VLESS.
TEST_F(VisionNetns, ServerThatSpeaksFirstIsHeard) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.77.2.20", "reality + vision"}, {"10.77.2.2", "tcp"}, {"10.77.2.3", "tls"}, {"10.77.2.4", "ws"}};
  for (auto [host, what] : cases) {
    auto r = testutil::run(inC("python3 -c 'import socket\ns = socket.create_connection((\"" + std::string(host) +
                               "\", 9002), 5)\ns.settimeout(5)\nf = s.makefile(\"rwb\")\n"
                               "print(f.readline().decode().strip())\nf.write(b\"HELO near.test\\r\\n\")\n"
                               "f.flush()\nprint(f.readline().decode().strip())'"));
    EXPECT_EQ(r.text, "220 far.test ready\n250 HELO near.test\n") << what;
  }
}

TEST_F(VisionNetns, UdpGoesOverXudpExceptToPort443) {
  // Both far addresses answer DNS on UDP 443 too: plain REALITY
  // (10.77.2.12, v2ray behind it) carries it, Vision refuses it.
  const struct {
    const char* host;
    int port;
    bool answered;
  } cases[] = {{"10.77.2.20", 53, true}, {"10.77.2.20", 443, false}, {"10.77.2.12", 443, true}};
  for (const auto& c : cases) {
    auto r = testutil::run(inC("dig @" + std::string(c.host) + " -p " + std::to_string(c.port) +
                               " +short +time=2 +tries=1 example.test"));
    EXPECT_EQ(r.text == "10.77.2.1\n", c.answered) << c.host << ":" << c.port << ": " << r.text;
  }
}

}  // namespace
}  // namespace orlinq::proxy
