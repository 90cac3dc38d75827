// Debian's v2ray as a server inside a test's network namespace.
#pragma once

#include <cstdint>
#include <string>

#include "testutil/netns.h"
#include "testutil/process.h"

namespace orlinq::testutil {

// A configuration for a VLESS server over plain TCP on `listen`:`port`
// admitting the user `id`, its traffic leaving directly.
std::string vlessServerConfig(const std::string& listen, std::uint16_t port, const std::string& id);

// v2ray started in `ns` from a configuration text (written to `dir`, where
// its log goes too). port() is the first inbound's port as the text gives
// it; the fixture waits until something listens on it. The process is
// stopped by its pid when the fixture is dropped.
class V2rayServer {
 public:
  V2rayServer(const Namespace& ns, const std::string& config, const std::string& dir);
  V2rayServer(const V2rayServer&) = delete;
  V2rayServer& operator=(const V2rayServer&) = delete;

  // Empty when the server listens; else what went wrong, with its log.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  pid_t pid() const { return process_.pid(); }
  std::uint16_t port() const { return port_; }
  // Sends `sig` and waits; the exit status as Process::stop gives it.
  int stop(int sig = SIGTERM) { return process_.stop(sig); }

 private:
  Process process_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace orlinq::testutil
