// A connection source that fails as scripted, for the accept loop's tests:
// each step is a system error code (errno, or a Winsock code), classified by
// the system's own acceptFault, or the end of the listener.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/local_socket.h"
#include "helper/control_server.h"
#include "helper/service.h"

namespace orlinq::testutil {

class ScriptedAcceptor : public Acceptor {
 public:
  // nullopt: the listener was closed.
  explicit ScriptedAcceptor(std::vector<std::optional<int>> steps) : steps_(std::move(steps)) {}

  Result<LocalConn> accept(AcceptFault* fault) override {
    events.push_back("accept");
    AcceptFault ignored;
    AcceptFault& kind = fault ? *fault : ignored;
    if (next_ >= steps_.size() || !steps_[next_]) {
      ++next_;
      kind = AcceptFault::Closed;
      return Error("accept: use of closed network connection");
    }
    const int code = *steps_[next_++];
    kind = acceptFault(code);
    return Error("accept: error " + std::to_string(code), code);
  }

  // "accept" for each call and "pause" for each of the loop's pauses, in order.
  std::vector<std::string> events;

 private:
  std::vector<std::optional<int>> steps_;
  size_t next_ = 0;
};

// The events of one accept loop of a control server over `steps`.
inline std::vector<std::string> acceptEvents(std::vector<std::optional<int>> steps) {
  Service svc{Engines{}};
  ScriptedAcceptor source(std::move(steps));
  ControlServer server(svc, nullptr, {}, nullptr, [&] { source.events.push_back("pause"); });
  server.accept(source);
  return source.events;
}

}  // namespace orlinq::testutil
