// The "tls" outbound with fingerprint "chrome" through a TLS front that is
// not ours: nginx from the Debian 13 tree (scripts/debian13-tree.sh), its
// stream module ending TLS 1.3 in front of Debian v2ray's plain VLESS
// inbound. One nginx server per key-exchange policy (kFronts); nginx logs
// the group of each session ($ssl_curve), so the test asserts the group
// used. Three namespaces: "c" (the engine on a TUN device), "s" (nginx,
// and v2ray on its loopback), "f" (the far targets).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "proxy/tests/far_chain.h"
#include "proxy/tests/test_pki.h"
#include "testutil/debian13_tree.h"
#include "testutil/netns.h"
#include "testutil/v2ray.h"

namespace orlinq::proxy {
namespace {

using ::orlinq::testutil::Debian13Tree;
using ::orlinq::testutil::haveTool;
using ::orlinq::testutil::Namespace;
using ::orlinq::testutil::Output;
using ::orlinq::testutil::Process;
using ::orlinq::testutil::V2rayServer;
Output run(const std::string& cmd) { return ::orlinq::testutil::sh(cmd); }

constexpr char kId[] = "5783a3e7-e373-51cd-8642-c83782b807c5";

// One nginx server each, on 10.77.1.2:port, reached through one outbound
// for the far address; the group nginx must log for the session.
struct Front {
  int port;
  const char* curves;  // nginx's ssl_ecdh_curve
  const char* far;     // the far address routed through it
  const char* group;   // $ssl_curve: nginx 1.26 names the hybrid by its code point
};
constexpr Front kFronts[] = {
    {11401, "X25519MLKEM768", "10.77.2.2", "0x11ec"},
    {11402, "X25519", "10.77.2.3", "X25519"},
    {11403, "P-256", "10.77.2.4", "prime256v1"},
    {11404, "P-384", "10.77.2.5", "secp384r1"},
    // A current server's default: it picks the hybrid when it is offered.
    {11405, "X25519MLKEM768:X25519:P-256:P-384", "10.77.2.6", "0x11ec"},
};

class NginxFrontNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Debian13Tree tree;
    if (!tree.present()) {
      skip_ = tree.missing();
      return;
    }
    if (geteuid() != 0 || !haveTool("v2ray") || !haveTool("curl") || !haveTool("dig") || !haveTool("openssl")) {
      skip_ = "needs root, v2ray, curl, dig and openssl";
      return;
    }
    tag_ = ::orlinq::testutil::uniqueTag("ongx");
    dir_ = "/tmp/" + tag_;
    run("rm -rf " + dir_ + " && mkdir -p " + dir_);
    c_ = new Namespace(ns('c'));
    s_ = new Namespace(ns('s'));
    f_ = new Namespace(ns('f'));
    std::vector<std::string> far = {"10.77.2.130/24"};
    for (const Front& f : kFronts) far.push_back(std::string(f.far) + "/24");
    const bool made = testutil::joinFarChain(*c_, *s_, *f_, tag_, {"10.77.2.1/24"}, far);
    if (!made) {
      skip_ = "setup failed: " + c_->error() + s_->error() + f_->error();
      return;
    }
    if (std::string e = testutil::makeTestPki(dir_); !e.empty()) {
      skip_ = "certificates: " + e;
      return;
    }
    // The engine trusts the test's CA alone.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);

    std::vector<std::string> farArgv = {"ip", "netns", "exec", ns('f'), "python3", FAR_SERVERS};
    for (const Front& f : kFronts) farArgv.push_back(f.far);
    far_ = new Process(farArgv, dir_ + "/far.log");
    // v2ray is reached through nginx only.
    server_ = new V2rayServer(*s_, ::orlinq::testutil::vlessServerConfig("127.0.0.1", 10086, kId), dir_);
    if (!server_->ok()) {
      skip_ = server_->error();
      return;
    }
    writeFile(dir_ + "/nginx.conf", nginxConfig(tree));
    std::vector<std::string> argv = {"ip", "netns", "exec", ns('s')};
    for (std::string& a : tree.command("/usr/sbin/nginx", {"-c", dir_ + "/nginx.conf", "-p", dir_, "-e",
                                                           dir_ + "/nginx-error.log"}))
      argv.push_back(std::move(a));
    nginx_ = new Process(argv, dir_ + "/nginx.out");
    if (!listening(kFronts[std::size(kFronts) - 1].port)) {
      skip_ = "nginx does not listen: " + run("cat " + dir_ + "/nginx.out " + dir_ + "/nginx-error.log").text;
      return;
    }
    writeFile(dir_ + "/engine.json", engineConfig());
    if (!startEngine()) {
      skip_ = "engine did not start: " + run("cat " + dir_ + "/engine.log").text;
      return;
    }
    // Up once the far side answers directly.
    for (int i = 0; i < 100 && run(inC("curl -s -m 1 http://10.77.2.130:8080/whoami")).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  static std::string nginxConfig(const Debian13Tree& tree) {
    std::string servers;
    for (const Front& f : kFronts)
      servers += "  server {\n    listen 10.77.1.2:" + std::to_string(f.port) +
                 " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_ecdh_curve " + f.curves + ";\n" +
                 "    ssl_certificate " + dir_ + "/good.pem;\n    ssl_certificate_key " + dir_ +
                 "/good.key;\n    proxy_pass 127.0.0.1:10086;\n  }\n";
    // One process in the foreground, stopped by its pid; a session is
    // logged when it ends.
    return "load_module " + tree.path("/usr/lib/nginx/modules/ngx_stream_module.so") + ";\n" +
           "daemon off;\nmaster_process off;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
           "/nginx-error.log info;\nevents {}\nstream {\n"
           "  log_format front '$server_port $ssl_protocol $ssl_curve';\n"
           "  access_log " + dir_ + "/nginx-access.log front;\n" + servers + "}\n";
  }

  static std::string engineConfig() {
    std::string outbounds, rules;
    for (const Front& f : kFronts) {
      const std::string tag = "front" + std::to_string(f.port);
      outbounds += R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"address":"10.77.1.2","port":)" +
                   std::to_string(f.port) + R"(,"id":")" + kId + R"(","encryption":"none"},)"
                   R"("streamSettings":{"network":"tcp","security":"tls",)"
                   R"("tlsSettings":{"serverName":"vless.test","fingerprint":"chrome"}}},)";
      rules += R"({"type":"field","ip":[")" + std::string(f.far) + R"(/32"],"outboundTag":")" + tag + R"("},)";
    }
    return R"({"log":{"loglevel":"warning","access":"none"},)"
           R"("inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" + tag_ +
           R"(t","mtu":1400}}],"outbounds":[)" + outbounds +
           R"({"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[)" + rules +
           R"({"type":"field","ip":["10.77.2.128/25"],"outboundTag":"direct"}]}})";
  }

  static bool listening(int port) {
    for (int i = 0; i < 100 && nginx_->running(); ++i) {
      if (s_->run("ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q .").status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static bool startEngine() {
    engine_ = new Process({"ip", "netns", "exec", ns('c'), ENGINE_PATH, dir_ + "/engine.json", tag_ + "c0"},
                          dir_ + "/engine.log");
    for (int i = 0; i < 100; ++i) {
      if (run("grep -q ready " + dir_ + "/engine.log").status == 0) {
        const std::string t = tag_ + "t", c = ns('c');
        return run("ip -n " + c + " addr add 169.254.10.1/30 dev " + t + " && ip -n " + c + " link set " + t +
                   " up && ip -n " + c + " route add 10.77.2.0/24 dev " + t)
                   .status == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void TearDownTestSuite() {
    delete engine_;
    delete nginx_;
    delete server_;
    delete far_;
    delete f_;
    delete s_;
    delete c_;
    engine_ = nginx_ = far_ = nullptr;
    server_ = nullptr;
    c_ = s_ = f_ = nullptr;
    if (!dir_.empty()) run("rm -rf " + dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The protocols and groups nginx logged for the sessions on `port` that
  // have ended, each once, when there is one (sessions are logged when they
  // end).
  static std::string loggedGroups(int port) {
    const std::string cmd = "awk '$1 == " + std::to_string(port) + " { print $2, $3 }' " + dir_ +
                            "/nginx-access.log | sort -u";
    for (int i = 0; i < 100; ++i) {
      if (Output o = run(cmd); !o.text.empty()) return o.text;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  static std::string ns(char side) { return tag_ + side; }
  static std::string inC(const std::string& cmd) { return "ip netns exec " + ns('c') + " " + cmd; }
  static void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static inline std::string skip_, tag_, dir_;
  static inline Namespace *c_ = nullptr, *s_ = nullptr, *f_ = nullptr;
  static inline V2rayServer* server_ = nullptr;
  static inline Process *engine_ = nullptr, *nginx_ = nullptr, *far_ = nullptr;
};

TEST_F(NginxFrontNetns, ChromeHelloCarriesHttpTransferAndDnsUnderEachGroup) {
  const std::string want = run("python3 -c 'import sys; sys.path.insert(0, \"" + std::string(FAR_DIR) +
                               "\"); import far_servers, hashlib; "
                               "print(hashlib.sha256(far_servers.pattern(67108864)).hexdigest())'")
                               .text;
  for (const Front& f : kFronts) {
    SCOPED_TRACE(f.curves);
    const std::string far = f.far;
    const std::string group = f.group;
    // v2ray's direct outbound reaches the far side from 10.77.2.1.
    EXPECT_EQ(run(inC("curl -s -m 10 http://" + far + ":8080/whoami")).text, "10.77.2.1");
    // The session on this front used the group expected, on TLS 1.3.
    EXPECT_EQ(loggedGroups(f.port), "TLSv1.3 " + group + "\n");
    const Output got = run(inC("sh -c 'curl -s -m 120 http://" + far +
                               ":8080/blob?n=67108864 | sha256sum | cut -d\" \" -f1'"));
    EXPECT_EQ(got.text, want);
    EXPECT_EQ(run(inC("dig @" + far + " +short +time=3 +tries=2 example.test")).text, "10.77.2.1\n");
  }
  // The direct path is untouched.
  EXPECT_EQ(run(inC("curl -s -m 10 http://10.77.2.130:8080/whoami")).text, "10.77.1.1");
}

}  // namespace
}  // namespace orlinq::proxy
