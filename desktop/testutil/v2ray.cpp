#include "testutil/v2ray.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace orlinq::testutil {

std::string vlessServerConfig(const std::string& listen, std::uint16_t port, const std::string& id) {
  return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" + listen + R"(","port":)" +
         std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + id +
         R"("}],"decryption":"none"},"streamSettings":{"network":"tcp"}}],)"
         R"("outbounds":[{"protocol":"freedom"}]})";
}

V2rayServer::V2rayServer(const Namespace& ns, const std::string& config, const std::string& dir) {
  std::smatch m;
  if (!std::regex_search(config, m, std::regex(R"re("port"\s*:\s*(\d+))re"))) {
    error_ = "no port in the configuration";
    return;
  }
  port_ = std::uint16_t(std::stoul(m[1]));
  const std::string path = dir + "/v2ray.json", log = dir + "/v2ray.log";
  if (!(std::ofstream(path) << config)) {
    error_ = "cannot write " + path;
    return;
  }
  process_ = Process({"ip", "netns", "exec", ns.name(), "v2ray", "-config", path}, log);
  const std::string listening = "ss -ltnH 'sport = :" + std::to_string(port_) + "' | grep -q .";
  for (int i = 0; i < 100; ++i) {
    if (ns.run(listening).status == 0) return;
    if (!process_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "v2ray does not listen on port " + std::to_string(port_) + ": " + sh("cat " + log).text;
}

}  // namespace orlinq::testutil
