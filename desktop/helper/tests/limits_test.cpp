// What one local client can make the control server hold, and how a stop
// gets through: connection cap, tasks that cannot start, the budget for
// large lines, log lines from client text, and "up" during a stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "common/testing/temp_dir.h"
#include "helper/control_server.h"
#include "helper/engines/lookup.h"
#include "helper/service.h"

namespace orlinq {
namespace {

using ::testing::HasSubstr;

const std::string kIdle = R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})";

std::string failure(const std::string& error) {
  return "{\"ok\":false,\"error\":\"" + error + "\",\"version\":\"2\",\"up\":false,\"rx\":0,\"tx\":0}";
}

class Client {
 public:
  explicit Client(const std::string& path) {
    auto c = connectLocal(path);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (c) conn_ = std::move(*c);
  }
  void send(std::string_view bytes) { (void)conn_.writeAll(bytes); }
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char tmp[4096];
      auto n = conn_.read(tmp, sizeof tmp);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
  }
  std::string ask(std::string_view request) {
    send(std::string(request) + "\n");
    return line().value_or("<closed>");
  }

 private:
  LocalConn conn_;
  std::string buf_;
};

// A service record with its server on a real socket.
struct Rig {
  explicit Rig(Engines engines = {}, ControlLimits limits = {}, Spawn spawn = nullptr)
      : svc(std::move(engines)), server(svc, nullptr, limits, std::move(spawn)) {
    auto l = LocalListener::listen(path);
    if (!l) return;
    listener = std::move(*l);
    acceptor = std::thread([this] { server.accept(*listener); });
  }
  ~Rig() {
    if (listener) (void)listener->close();
    if (acceptor.joinable()) acceptor.join();
  }
  bool ok() const { return listener != nullptr; }

  testutil::TempDir dir;
  std::string path = dir.file("helper.sock");
  Service svc;
  ControlServer server;
  std::unique_ptr<LocalListener> listener;
  std::thread acceptor;
};

#ifdef _WIN32
// Wine has no AF_UNIX sockets; Windows itself does.
#define REQUIRE_SOCKETS(rig) \
  if (!(rig).ok()) GTEST_SKIP() << "no AF_UNIX sockets here"
#else
#define REQUIRE_SOCKETS(rig) ASSERT_TRUE((rig).ok())
#endif

// Asks "status" on fresh connections until one is served: a closed
// connection is only counted off once its task has ended.
bool servedSoon(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    Client c(path);
    if (c.ask(R"({"cmd":"status"})") == kIdle) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ControlLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  ControlLimits limits;
  limits.maxConnections = 2;
  Rig rig({}, limits);
  REQUIRE_SOCKETS(rig);
  auto a = std::make_unique<Client>(rig.path);
  Client b(rig.path);
  EXPECT_EQ(a->ask(R"({"cmd":"status"})"), kIdle);
  EXPECT_EQ(b.ask(R"({"cmd":"status"})"), kIdle);
  Client over(rig.path);
  EXPECT_EQ(over.ask(R"({"cmd":"status"})"), "<closed>");
  // The two served ones go on; once one leaves, there is room again.
  EXPECT_EQ(b.ask(R"({"cmd":"status"})"), kIdle);
  a.reset();
  EXPECT_TRUE(servedSoon(rig.path));
}

TEST(ControlLimits, ATaskThatCannotStartCostsOnlyItsConnection) {
  std::atomic<int> calls{0};
  Spawn flaky = [&](std::function<void()> task) {
    if (calls++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  };
  ::testing::internal::CaptureStderr();
  {
    Rig rig({}, {}, flaky);
    if (!rig.ok()) {
      (void)::testing::internal::GetCapturedStderr();
      REQUIRE_SOCKETS(rig);
    }
    Client first(rig.path);
    EXPECT_EQ(first.ask(R"({"cmd":"status"})"), "<closed>");
    Client second(rig.path);
    EXPECT_EQ(second.ask(R"({"cmd":"status"})"), kIdle);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" accept: cannot start a connection task\n"));
}

TEST(ControlLimits, LargeLinesShareTheBudgetAndAreAllAnswered) {
  Rig rig;
  REQUIRE_SOCKETS(rig);
  const std::string head = R"({"cmd":"status","pad":")";
  const std::string pad(100 * 1024, 'a');
  // A holds the large buffer with half a line; B's whole line must wait for
  // it, small lines do not.
  Client a(rig.path), b(rig.path), small(rig.path);
  a.send(head + pad);
  b.send(head + pad + "\"}\n");
  EXPECT_EQ(small.ask(R"({"cmd":"status"})"), kIdle);
  a.send("\"}\n");
  EXPECT_EQ(a.line(), kIdle);
  EXPECT_EQ(b.line(), kIdle);
  // A stalls again while B waits; the server still shuts down (the rig's end).
  a.send(head + pad);
  b.send(head + pad + "\"}\n");
}

// A resolver that never answers (until the test is over), counting queries.
struct SilentResolver {
  struct State {
    std::atomic<int> calls{0};
    std::promise<void> first;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  ~SilentResolver() { state->release.set_value(); }
  Resolver fn() {
    return [s = state](const std::string&) -> Result<std::vector<IPAddr>> {
      if (s->calls++ == 0) s->first.set_value();
      s->released.wait();
      return Error("released");
    };
  }
};

TEST(ControlLimits, StopRefusesWaitingUpsWithoutResolving) {
  SilentResolver silent;
  Resolver bounded = boundedResolver(silent.fn(), std::chrono::milliseconds(300));
  Engines engines;
  engines.startAWG = [&](const AWGConfig& c, const PrefixList&) -> TunnelResult {
    auto ip = lookupIP(c.host, bounded);
    if (!ip) return ip.error();
    return Error("unexpected");
  };
  Rig rig(std::move(engines));
  REQUIRE_SOCKETS(rig);
  const std::string up = R"({"cmd":"up","engine":"awg","awg":{"host":"vpn.invalid"}})" "\n";
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(rig.path));
    clients.back()->send(up);
  }
  silent.state->first.get_future().wait();
  rig.svc.stop();
  std::vector<std::string> answers;
  for (auto& c : clients) answers.push_back(c->line().value_or("<closed>"));
  EXPECT_EQ(silent.state->calls.load(), 1) << "only the up in progress resolved";
  EXPECT_EQ(std::count(answers.begin(), answers.end(), failure("name resolution timed out")), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), failure("the helper is stopping")), 5);
}

TEST(ControlLimits, EngineTextInTheLogIsEscapedAndCut) {
  Rig rig;
  REQUIRE_SOCKETS(rig);
  struct {
    std::string engine;
    std::string logged;
  } cases[] = {
      {"a\\nb", "(a\\x0ab)\n"},
      {"x\\u0000\\u001b[2J", "(x\\x00\\x1b[2J)\n"},
      {std::string(8 << 20, 'k'), "(kkkkkkkkkkkkkkkk...)\n"},
      {"xray", "(xray)\n"},
  };
  Client c(rig.path);
  for (const auto& k : cases) {
    ::testing::internal::CaptureStderr();
    std::string answer =
        c.ask(R"({"cmd":"up","engine":")" + k.engine + R"(","local":{"v4":["10.0.0.0/8"]}})");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_THAT(log, HasSubstr("ranges skip the tunnel " + k.logged));
    EXPECT_LT(log.size(), 200u);
    EXPECT_EQ(answer, failure(k.engine == "xray" ? "the xray engine is not available" : "unknown engine"));
  }
}

}  // namespace
}  // namespace orlinq
