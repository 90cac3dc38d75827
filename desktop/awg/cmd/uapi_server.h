// Serves the configuration protocol ("set=1" / "get=1") of one device on a
// UNIX stream socket, the way the standard `wg` tool expects to find it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "awg/device.h"
#include "common/error.h"

namespace orlinq::awg {

class UapiServer {
 public:
  // The largest operation a client may send (a set text with some hundred
  // thousand allowed IPs fits).
  static constexpr std::size_t kMaxOperation = 16u << 20;

  // Creates the socket at path (mode 0600 through umask 077). A stale socket
  // that refuses connections is replaced; a live one is an error.
  static Result<std::unique_ptr<UapiServer>> start(const std::string& path, Device& device);
  ~UapiServer();  // stop()
  // Stops accepting, waits for the serving thread and removes the socket file.
  void stop();

 private:
  UapiServer(int fd, std::string path, Device& device) : fd_(fd), path_(std::move(path)), device_(device) {}
  void serve();
  void handle(int conn);

  int fd_;
  std::string path_;
  Device& device_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orlinq::awg
