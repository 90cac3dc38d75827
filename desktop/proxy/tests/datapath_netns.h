// The data path on the wire: three namespaces, "c" (the engine on a real
// TUN device, as the host's traffic would reach it), "s" (Debian's v2ray as
// the VLESS server) and "f" (the test targets), joined by veth pairs. The
// TUN device draws the far network in; each far address is reached through
// one outbound (see kTargets), and 10.77.2.128/25 goes direct.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "proxy/tests/far_chain.h"
#include "proxy/tests/test_pki.h"
#include "testutil/netns.h"
#include "testutil/v2ray.h"

namespace orlinq::proxy::testutil {

using ::orlinq::testutil::haveTool;
using ::orlinq::testutil::Namespace;
using ::orlinq::testutil::Output;
using ::orlinq::testutil::Process;
using ::orlinq::testutil::V2rayServer;
inline Output run(const std::string& cmd) { return ::orlinq::testutil::sh(cmd); }

inline const char* kId = "5783a3e7-e373-51cd-8642-c83782b807c5";

// One VLESS outbound per far address: the server's inbound (on 10.77.1.2,
// "" for the refusing WebSocket server) and the engine's stream settings.
// "@" stands for the test's folder.
struct Target {
  const char* address;  // in "f"
  const char* tag;
  int port;
  const char* server;
  const char* client;
  const char* flow = "";
};
#define ORLINQ_CERT(name) R"("tlsSettings":{"certificates":[{"certificateFile":"@/)" name R"(.pem","keyFile":"@/)" name R"(.key"}]})"
#define ORLINQ_TLS R"("security":"tls","tlsSettings":{"serverName":"vless.test","fingerprint":"chrome"})"
// REALITY toward the test server (kRealityServers) with a public key and a
// short ID; the real site it stands in front of is "vless.test".
#define ORLINQ_REALITY(key, sid) ORLINQ_REALITY_FOR("vless.test", key, sid)
#define ORLINQ_REALITY_FOR(name, key, sid) R"({"network":"tcp","security":"reality","realitySettings":{"serverName":")" name R"(",)" \
  R"("fingerprint":"chrome","publicKey":")" key R"(","shortId":")" sid R"(","spiderX":"/spider?from=engine"}})"
#define ORLINQ_KEY "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw"
inline const Target kTargets[] = {
    {"10.77.2.2", "proxy", 10086, R"({"network":"tcp"})", R"({"network":"tcp"})"},
    {"10.77.2.3", "tls", 10443, R"({"network":"tcp","security":"tls",)" ORLINQ_CERT("good") "}",
     R"({"network":"tcp",)" ORLINQ_TLS "}"},
    {"10.77.2.4", "ws", 10080, R"({"network":"ws","wsSettings":{"path":"/ws"}})",
     R"({"network":"ws","wsSettings":{"path":"/ws","host":"vless.test"}})"},
    {"10.77.2.5", "wstls", 10444, R"({"network":"ws","wsSettings":{"path":"/wss"},"security":"tls",)" ORLINQ_CERT("good") "}",
     R"({"network":"ws","wsSettings":{"path":"/wss"},)" ORLINQ_TLS "}"},
    {"10.77.2.6", "wrongname", 10445, R"({"network":"tcp","security":"tls",)" ORLINQ_CERT("wrongname") "}",
     R"({"network":"tcp",)" ORLINQ_TLS "}"},
    {"10.77.2.7", "expired", 10446, R"({"network":"tcp","security":"tls",)" ORLINQ_CERT("expired") "}",
     R"({"network":"tcp",)" ORLINQ_TLS "}"},
    {"10.77.2.8", "unknownca", 10447, R"({"network":"tcp","security":"tls",)" ORLINQ_CERT("unknownca") "}",
     R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test","fingerprint":""}})"},
    {"10.77.2.9", "ws404", 10081, "", R"({"network":"ws","wsSettings":{"path":"/404"}})"},
    {"10.77.2.10", "wsclose", 10081, "", R"({"network":"ws","wsSettings":{"path":"/close"}})"},
    {"10.77.2.11", "wsearly", 10081, "", R"({"network":"ws","wsSettings":{"path":"/404early?ed=2048"}})"},
    {"10.77.2.12", "reality", 11443, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2")},
    {"10.77.2.13", "reality256", 11444, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2")},
    {"10.77.2.14", "realitychacha", 11445, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2")},
    // Each is sent to the real site.
    {"10.77.2.15", "realitybadkey", 11443, "",
     ORLINQ_REALITY("q58mKMMlwUHp-yQw8QaFD2KTC8PwsS3zmpuEpJx8HRI", "6ba85179e30d4fc2")},
    {"10.77.2.16", "realitybadsid", 11443, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc3")},
    {"10.77.2.17", "realityskewed", 11446, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2")},
    {"10.77.2.18", "realitytooold", 11447, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2")},
    // Sent to the real site, whose certificate is not for "other.test".
    {"10.77.2.19", "realityothersite", 11443, "",
     ORLINQ_REALITY_FOR("other.test", "q58mKMMlwUHp-yQw8QaFD2KTC8PwsS3zmpuEpJx8HRI", "6ba85179e30d4fc2")},
    // The Vision flow, served by the REALITY test server itself.
    {"10.77.2.20", "realityvision", 11448, "", ORLINQ_REALITY(ORLINQ_KEY, "6ba85179e30d4fc2"), "xtls-rprx-vision"},
    // The Vision flow over "tls" (our own client), served by the same
    // server as an ordinary TLS 1.3 server.
    {"10.77.2.21", "tlsvision", 11449, "", R"({"network":"tcp",)" ORLINQ_TLS "}", "xtls-rprx-vision"},
};
#undef ORLINQ_CERT
#undef ORLINQ_TLS
#undef ORLINQ_REALITY
#undef ORLINQ_REALITY_FOR
#undef ORLINQ_KEY

// The REALITY test servers in "s" (port, knobs), each relaying the clients
// it accepts to v2ray's VLESS inbound on plain TCP. Their X25519 key goes
// with ORLINQ_KEY; "vless.test" (good.pem) is the real site's certificate.
struct RealityServerRun {
  int port;
  std::vector<std::string> knobs;
};
inline const RealityServerRun kRealityServers[] = {
    {11443, {}},
    {11444, {"--suite", "TLS_AES_256_GCM_SHA384", "--pad", "512", "--key-update", "1"}},
    {11445, {"--suite", "TLS_CHACHA20_POLY1305_SHA256", "--empty", "3"}},
    {11446, {"--skew", "600"}},  // the server allows 60 s either way
    {11447, {"--min-version", "99.0.0"}},
    {11448, {"--vision", kId}},  // serves Vision (and XUDP) itself, no backend
    {11449, {"--vision", kId, "--plain-tls", "1"}},
};
// The targets that carry traffic through v2ray.
inline const char* kCarried[] = {"10.77.2.2", "10.77.2.3", "10.77.2.4", "10.77.2.5", "10.77.2.12"};

class DataPathNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !haveTool("v2ray") || !haveTool("curl") || !haveTool("dig") ||
        !haveTool("iperf3") || !haveTool("openssl")) {
      skip_ = "needs root, v2ray, curl, dig, iperf3 and openssl";
      return;
    }
    tag_ = ::orlinq::testutil::uniqueTag("odp");
    dir_ = "/tmp/" + tag_;
    run("rm -rf " + dir_ + " && mkdir -p " + dir_);
    c_ = new Namespace(ns('c'));
    s_ = new Namespace(ns('s'));
    f_ = new Namespace(ns('f'));
    std::vector<std::string> far = {"10.77.2.130/24", "fd77:2::2/64 nodad"};
    for (int a = 2; a <= 21; ++a) far.push_back("10.77.2." + std::to_string(a) + "/24");
    const bool made = joinFarChain(*c_, *s_, *f_, tag_, {"10.77.2.1/24", "fd77:2::1/64 nodad"}, far);
    if (!made) {
      skip_ = "setup failed: " + c_->error() + s_->error() + f_->error();
      return;
    }
    if (std::string e = makeTestPki(dir_); !e.empty()) {
      skip_ = "certificates: " + e;
      return;
    }
    writeConfigs();
    // The engine trusts the test's CA alone.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    const std::string s = ns('s'), f = ns('f');
    far_ = new Process({"ip", "netns", "exec", f, "python3", FAR_SERVERS, "10.77.2.2", "10.77.2.3",
                        "10.77.2.4", "10.77.2.5", "10.77.2.12", "10.77.2.13", "10.77.2.14",
                        "10.77.2.20", "10.77.2.21", "10.77.2.130", "--udp443", "10.77.2.12", "--udp443", "10.77.2.20",
                        "--tls", dir_ + "/good.pem", dir_ + "/good.key"},
                       dir_ + "/far.log");
    refuser_ = new Process({"ip", "netns", "exec", s, "python3", WS_REFUSER, "10.77.1.2", "10081"},
                           dir_ + "/refuser.log");
    server_ = new V2rayServer(*s_, readFile(dir_ + "/v2ray.json"), dir_);
    if (!server_->ok()) {
      skip_ = server_->error();
      return;
    }
    for (const RealityServerRun& r : kRealityServers) {
      const std::string port = std::to_string(r.port);
      std::vector<std::string> argv = {"ip", "netns", "exec", s, REALITY_SERVER, "--listen", "10.77.1.2:" + port,
                                       "--backend", "10.77.1.2:10086", "--key", kRealityPrivateKey,
                                       "--short-id", "6ba85179e30d4fc2", "--site-cert", dir_ + "/good.pem",
                                       "--site-key", dir_ + "/good.key", "--site-log", siteLog(r.port)};
      argv.insert(argv.end(), r.knobs.begin(), r.knobs.end());
      reality_.emplace_back(argv, dir_ + "/reality-" + port + ".log");
    }
    iperf_ = new Process({"ip", "netns", "exec", f, "iperf3", "-s"},
                         dir_ + "/iperf.log");
    if (!startEngine()) skip_ = "engine did not start: " + run("cat " + dir_ + "/engine.log").text;
    // The servers are up once they answer.
    for (int i = 0; i < 100 && run(inC("curl -s -m 1 http://10.77.2.2:8080/whoami")).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  static std::string withDir(std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_);
    return text;
  }

  static void writeConfigs() {
    std::string inbounds, outbounds, rules;
    for (const Target& t : kTargets) {
      if (*t.server) {
        inbounds += std::string(inbounds.empty() ? "" : ",") + R"({"listen":"10.77.1.2","port":)" +
                    std::to_string(t.port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kId +
                    R"("}],"decryption":"none"},"streamSettings":)" + withDir(t.server) + "}";
      }
      outbounds += std::string(R"({"tag":")") + t.tag + R"(","protocol":"vless","settings":{"address":)"
                   R"("10.77.1.2","port":)" + std::to_string(t.port) + R"(,"id":")" + kId +
                   R"(","encryption":"none")" + (*t.flow ? std::string(R"(,"flow":")") + t.flow + "\"" : "") +
                   R"(},"streamSettings":)" + t.client + "},";
      if (std::string(t.tag) != "proxy")
        rules += std::string(R"({"type":"field","ip":[")") + t.address + R"(/32"],"outboundTag":")" + t.tag + R"("},)";
    }
    write(dir_ + "/v2ray.json", R"({"log":{"loglevel":"warning"},"inbounds":[)" + inbounds +
                                    R"(],"outbounds":[{"protocol":"freedom"}]})");
    write(dir_ + "/engine.json",
          R"({"log":{"loglevel":"warning","access":"none"},)"
          R"("inbounds":[{"tag":"tun","protocol":"tun","settings":{"name":")" + tag_ +
              R"(t","mtu":1400},"sniffing":{"enabled":true,"routeOnly":true,)"
              R"("destOverride":["http","tls","quic"]}}],"outbounds":[)" + outbounds +
              R"({"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[)" + rules +
              R"({"type":"field","ip":["10.77.2.128/25"],"outboundTag":"direct"}]}})");
  }

  static bool startEngine() {
    engine_ = new Process({"ip", "netns", "exec", ns('c'), ENGINE_PATH, dir_ + "/engine.json",
                           tag_ + "c0"},
                          dir_ + "/engine.log");
    for (int i = 0; i < 100; ++i) {
      if (run("grep -q ready " + dir_ + "/engine.log").status == 0) {
        std::string t = tag_ + "t", c = ns('c');
        return run("ip -n " + c + " addr add 169.254.10.1/30 dev " + t + " && ip -n " + c +
                   " addr add fd77:9::1/128 dev " + t + " nodad && ip -n " + c + " link set " + t +
                   " up && ip -n " + c + " route add 10.77.2.0/24 dev " + t + " && ip -n " + c +
                   " route add fd77:2::/64 dev " + t)
                   .status == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void TearDownTestSuite() {
    delete engine_;
    reality_.clear();
    delete iperf_;
    delete server_;
    delete far_;
    delete refuser_;
    delete f_;
    delete s_;
    delete c_;
    engine_ = iperf_ = far_ = refuser_ = nullptr;
    server_ = nullptr;
    c_ = s_ = f_ = nullptr;
    if (!dir_.empty()) run("rm -rf " + dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // What the real site behind a REALITY server received, as received.
  static std::string siteLog(int port) { return dir_ + "/site-" + std::to_string(port) + ".log"; }
  static constexpr const char* kRealityPrivateKey =
      "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

  static std::string ns(char side) { return tag_ + side; }
  static std::string inC(const std::string& cmd) { return "ip netns exec " + ns('c') + " " + cmd; }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string curl(const std::string& url) {
    auto r = run(inC("curl -s -m 10 " + url));
    return r.status == 0 ? r.text : "curl failed (" + std::to_string(r.status) + "): " + r.text;
  }

  static inline std::string skip_, tag_, dir_;
  static inline Namespace *c_ = nullptr, *s_ = nullptr, *f_ = nullptr;
  static inline V2rayServer* server_ = nullptr;
  static inline std::vector<Process> reality_;
  static inline Process *engine_ = nullptr, *far_ = nullptr, *iperf_ = nullptr, *refuser_ = nullptr;
};

}  // namespace orlinq::proxy::testutil
