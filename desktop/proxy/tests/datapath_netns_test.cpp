// The data path's traffic through each outbound, on the wire (the fixture
// in datapath_netns.h).
#include "proxy/tests/datapath_netns.h"

namespace orlinq::proxy {
namespace {

using testutil::DataPathNetns;
using testutil::run;
using testutil::Process;
using testutil::kCarried;

TEST_F(DataPathNetns, TcpThroughTheServerAndDirect) {
  // Through the VLESS server (over each transport), the far side sees the
  // server; direct, the client.
  for (const char* host : kCarried)
    EXPECT_EQ(curl("http://" + std::string(host) + ":8080/whoami"), "10.77.2.1") << host;
  EXPECT_EQ(curl("http://10.77.2.130:8080/whoami"), "10.77.1.1");
  EXPECT_EQ(curl("http://[fd77:2::2]:8080/whoami"), "fd77:2::1");
}

TEST_F(DataPathNetns, DownloadArrivesWhole) {
  // 64 MiB each way of the pattern, compared by digest with the far side's.
  auto want = run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                  "\"); import far_servers, hashlib; "
                  "print(hashlib.sha256(far_servers.pattern(67108864)).hexdigest())'");
  for (const char* host : {"10.77.2.2", "10.77.2.3", "10.77.2.4", "10.77.2.5", "10.77.2.12", "10.77.2.130",
                           "[fd77:2::2]"}) {
    auto got = run(inC("sh -c 'curl -s -m 60 http://" + std::string(host) +
                       ":8080/blob?n=67108864 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want.text) << host;
  }
}

TEST_F(DataPathNetns, AnswersBelowABatchArriveOnAConnectionKeptOpen) {
  // A large answer has the relay read its far side in batches; the small
  // answers after it, on the same connection with no end of stream behind
  // them, must still arrive whole.
  const std::string client =
      "import sys, socket; sys.path.insert(0, \"" + std::string(FAR_DIR) +
      "\"); import far_servers; s = socket.create_connection((sys.argv[1], 9003), 10); s.settimeout(10); "
      "out = []\nfor n in (4000000, 1000, 3, 70000, 5):\n  s.sendall(b\"%d\\n\" % n); got = b\"\"\n"
      "  while len(got) < n:\n    b = s.recv(65536)\n    if not b: break\n    got += b\n"
      "  out.append(\"same\" if got == far_servers.pattern(n) else \"differs\")\nprint(\" \".join(out))";
  for (const char* host : {"10.77.2.2", "10.77.2.3", "10.77.2.4", "10.77.2.5", "10.77.2.12", "10.77.2.130"}) {
    auto r = run(inC("python3 -c '" + client + "' " + host));
    EXPECT_EQ(r.text, "same same same same same\n") << host;
  }
}

TEST_F(DataPathNetns, UploadArrivesWhole) {
  // 32 MiB of the pattern from the host; the far side answers its digest.
  // The host's large (offloaded) segments go into the stack whole.
  const std::string client =
      "import sys, socket, hashlib; sys.path.insert(0, \"" + std::string(FAR_DIR) +
      "\"); import far_servers; data = far_servers.pattern(33554432); "
      "s = socket.create_connection((sys.argv[1], 9001), 30); s.sendall(b\"%d\\n\" % len(data) + data); "
      "got = b\"\"\nwhile len(got) < 64:\n  b = s.recv(64)\n  if not b: break\n  got += b\n"
      "print(\"same\" if got.decode() == hashlib.sha256(data).hexdigest() else \"differs\")";
  for (const char* host : {"10.77.2.2", "10.77.2.3", "10.77.2.4", "10.77.2.5", "10.77.2.130", "fd77:2::2"}) {
    auto r = run(inC("python3 -c '" + client + "' " + host));
    EXPECT_EQ(r.text, "same\n") << host;
  }
}

// Checked on the direct path only: Debian's v2ray 4.34 ends a VLESS stream
// without an answer once its client half-closes (seen with a plain socket
// speaking VLESS to it), so the far side's answer never comes back that way.
TEST_F(DataPathNetns, HalfClosePassesBothWays) {
  for (const char* host : {"10.77.2.130"}) {
    auto r = run(inC("python3 -c 'import socket; s = socket.create_connection((\"" + std::string(host) +
                     "\", 9000), 10); s.sendall(b\"x\" * 300000); s.shutdown(socket.SHUT_WR); "
                     "print(s.recv(100).decode(), end=\"\"); print(\"|\" + s.recv(100).decode(), end=\"\")'"));
    EXPECT_EQ(r.text, "got 300000|") << host;
  }
}

TEST_F(DataPathNetns, RefusedAtTheFarEndResetsTheHost) {
  for (const char* host : {"10.77.2.2", "10.77.2.130"}) {
    // The reset may come before or after the handshake has completed.
    auto r = run(inC("python3 -c 'import socket\ntry:\n  s = socket.create_connection((\"" +
                     std::string(host) +
                     "\", 1), 10)\n  print(len(s.recv(10)))\nexcept ConnectionResetError:\n  print(\"reset\")'"));
    EXPECT_EQ(r.text, "reset\n") << host;
  }
}

TEST_F(DataPathNetns, DnsOverUdpThroughTheServerAndDirect) {
  // The answer is the address the query arrived from.
  for (const char* host : kCarried)
    EXPECT_EQ(run(inC("dig @" + std::string(host) + " +short +time=3 +tries=2 example.test")).text,
              "10.77.2.1\n")
        << host;
  EXPECT_EQ(run(inC("dig @10.77.2.130 +short +time=3 +tries=2 example.test")).text, "10.77.1.1\n");
}

TEST_F(DataPathNetns, Iperf3BothDirections) {
  for (const char* host : kCarried) {
    for (const char* flags : {"", " -R"}) {
      auto r = run(inC("iperf3 -c " + std::string(host) + " -t 2 -P 2" + flags));
      EXPECT_EQ(r.status, 0) << host << flags << ": " << r.text;
    }
  }
}

// Last: stopping in the middle of transfers ends the engine cleanly and
// removes the interface.
TEST_F(DataPathNetns, StopDuringTransfersLeavesNothing) {
  Process transfer({"ip", "netns", "exec", ns('c'), "curl", "-s", "-o", "/dev/null", "--limit-rate",
                    "2M", "http://10.77.2.2:8080/blob?n=100000000"},
                   dir_ + "/transfer.log");
  Process iperf({"ip", "netns", "exec", ns('c'), "iperf3", "-c", "10.77.2.2", "-t", "30"},
                dir_ + "/iperf-client.log");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(engine_->stop(), 0) << run("cat " + dir_ + "/engine.log").text;
  EXPECT_NE(run("ip -n " + ns('c') + " link show " + tag_ + "t").status, 0) << "interface left";
  EXPECT_EQ(run(inC("ip route show 10.77.2.0/24")).text, "");
}

}  // namespace
}  // namespace orlinq::proxy
