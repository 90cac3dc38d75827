// TLS and WebSocket toward the server failing one connection at a time: a
// certificate that does not verify, a WebSocket upgrade refused or cut off.
// Each resets the host's connection and says why in the log; the others go
// on (the fixture in datapath_netns.h).
#include "proxy/tests/datapath_netns.h"

#include <thread>

namespace orlinq::proxy {
namespace {


class StreamNetns : public testutil::DataPathNetns {
 protected:
  // Connects through the TUN device; "reset" when the engine resets it.
  static std::string connectOutcome(const std::string& host) {
    return testutil::run(inC("python3 -c 'import socket\ntry:\n  s = socket.create_connection((\"" + host +
                             "\", 8080), 10)\n  s.sendall(b\"GET /whoami HTTP/1.0\\r\\n\\r\\n\")\n"
                             "  print(len(s.recv(10)))\nexcept ConnectionResetError:\n  print(\"reset\")'"))
        .text;
  }
  static bool logHas(const std::string& text) {
    return testutil::run("grep -qF '" + text + "' " + dir_ + "/engine.log").status == 0;
  }
};

TEST_F(StreamNetns, CertificateThatDoesNotVerifyResetsTheConnection) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.77.2.6", "certificate refused: hostname mismatch"},
      {"10.77.2.7", "certificate refused: certificate has expired"},
      // The system's TLS (fingerprint "").
      {"10.77.2.8", "certificate verify failed: unable to get local issuer certificate"},
  };
  for (auto [host, reason] : cases) {
    EXPECT_EQ(connectOutcome(host), "reset\n") << host;
    EXPECT_TRUE(logHas(reason)) << reason << "\n" << testutil::run("cat " + dir_ + "/engine.log").text;
  }
  // The verifying outbound still works.
  EXPECT_EQ(curl("http://10.77.2.3:8080/whoami"), "10.77.2.1");
}

TEST_F(StreamNetns, RefusedUpgradeFailsThatConnectionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.77.2.9", "websocket upgrade: server answered 404 Not Found"},
      {"10.77.2.10", "websocket upgrade: closed by the server"},
  };
  // A long transfer over WebSocket runs meanwhile and arrives whole.
  auto want = testutil::run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                            "\"); import far_servers, hashlib; "
                            "print(hashlib.sha256(far_servers.pattern(20000000)).hexdigest())'");
  testutil::Output got;
  std::thread transfer([&] {
    got = testutil::run(inC("sh -c 'curl -s -m 60 --limit-rate 5M http://10.77.2.4:8080/blob?n=20000000 | "
                            "sha256sum | cut -d\" \" -f1'"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto [host, reason] : cases) {
    EXPECT_EQ(connectOutcome(host), "reset\n") << host;
    EXPECT_TRUE(logHas(reason)) << reason << "\n" << testutil::run("cat " + dir_ + "/engine.log").text;
  }
  transfer.join();
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(curl("http://10.77.2.5:8080/whoami"), "10.77.2.1");
}

// With "ed" in the path, the request header goes base64url-encoded in
// Sec-WebSocket-Protocol and the parameter is left out of the path sent.
TEST_F(StreamNetns, EarlyDataCarriesTheRequest) {
  EXPECT_EQ(connectOutcome("10.77.2.11"), "reset\n");
  auto r = testutil::run(
      "python3 -c 'import base64, re, sys\ntext = open(sys.argv[1]).read()\n"
      "print(re.findall(r\"GET (\\S+) \", text)[-1])\n"
      "p = re.findall(r\"Sec-WebSocket-Protocol: (\\S+)\", text)[-1]\n"
      "print(base64.urlsafe_b64decode(p + \"=\" * (-len(p) % 4))[:26].hex())' " + dir_ + "/refuser.log");
  // Version 0, the user ID, no add-ons, TCP to port 8080 at 10.77.2.11 (the
  // host's first bytes may follow).
  EXPECT_EQ(r.text, "/404early\n005783a3e7e37351cd8642c83782b807c500011f90010a4d020b\n");
}

}  // namespace
}  // namespace orlinq::proxy
