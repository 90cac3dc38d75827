// A control socket client for the service host's tests: one request line
// out, one response line back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/local_socket.h"

namespace orlinq::testutil {

class LineClient {
 public:
  explicit LineClient(LocalConn conn) : conn_(std::move(conn)) {}

  void send(std::string_view request) { (void)conn_.writeAll(std::string(request) + "\n"); }

  // The next response line, or nothing when the stream ends first.
  std::optional<std::string> line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char tmp[4096];
      Result<size_t> n = conn_.read(tmp, sizeof tmp);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
  }

  std::string ask(std::string_view request) {
    send(request);
    return line().value_or("<closed>");
  }

 private:
  LocalConn conn_;
  std::string buf_;
};

inline const std::string kIdleStatus = R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})";

}  // namespace orlinq::testutil
