// Drives the service record over real local sockets, with fake engines.
#include "helper/service.h"

#include "helper/control_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/testing/temp_dir.h"

namespace orlinq {
namespace {

using ::testing::HasSubstr;

const std::string kIdle = R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})";
const std::string kBad = R"({"ok":false,"error":"bad request","version":"2","up":false,"rx":0,"tx":0})";
const std::string kUnknown =
    R"({"ok":false,"error":"unknown command","version":"2","up":false,"rx":0,"tx":0})";

// The engines' side of the tests: records what was started and closed.
struct FakeHost {
  struct FakeTunnel : Tunnel {
    FakeTunnel(FakeHost& h, std::string name) : host(h), name(std::move(name)) {}
    void close() override { host.closed.push_back(name); }
    std::string iface() const override { return name; }
    FakeHost& host;
    std::string name;
  };

  std::vector<std::string> closed;
  std::vector<std::string> xrayPrefixes;
  std::vector<std::string> awgPrefixes;
  std::string failWith;  // when set, every start fails with this text
  // When set, a start waits here after signalling `entered`.
  std::shared_future<void> gate;
  std::promise<void> entered;
  int started = 0;

  TunnelResult start(const std::string& engine) {
    if (gate.valid()) {
      entered.set_value();
      gate.wait();
    }
    if (!failWith.empty()) return Error(failWith);
    return std::unique_ptr<Tunnel>(new FakeTunnel(*this, engine + std::to_string(++started)));
  }

  Engines engines() {
    Engines e;
    e.startAWG = [this](const AWGConfig&, const PrefixList& v4) {
      for (const auto& p : v4) awgPrefixes.push_back(p.str());
      return start("awg");
    };
    e.startXray = [this](std::string_view, const PrefixList& all) {
      for (const auto& p : all) xrayPrefixes.push_back(p.str());
      return start("xray");
    };
    e.ifaceBytes = [](const std::string& name) {
      return std::pair<uint64_t, uint64_t>(name.size() * 100, name.size());
    };
    return e;
  }
};

// A client connection that sends bytes and reads response lines.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto c = connectLocal(path);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (c) conn_ = std::move(*c);
  }
  void send(std::string_view bytes) { EXPECT_TRUE(trySend(bytes)); }
  // For a connection the helper may already have closed.
  bool trySend(std::string_view bytes) { return bool(conn_.writeAll(bytes)); }
  // The next line without its line feed; nullopt when the stream ends first.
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
  // True when the helper closed the connection with nothing more to read.
  bool closed() { return !line() && buf_.empty(); }
  void endStream() { conn_.shutdownWrite(); }

 private:
  LocalConn conn_;
  std::string buf_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start([](const LocalConn&) { return true; }); }

  void start(Admit admit) {
    svc = std::make_unique<Service>(host.engines());
    server = std::make_unique<ControlServer>(*svc, std::move(admit));
    auto l = LocalListener::listen(path);
#ifdef _WIN32
    // Wine has no AF_UNIX sockets; Windows itself does.
    if (!l) GTEST_SKIP() << l.error().text();
#endif
    ASSERT_TRUE(l) << l.error().text();
    listener = std::move(*l);
    acceptor = std::thread([this] { server->accept(*listener); });
  }

  void TearDown() override {
    if (listener) (void)listener->close();
    if (acceptor.joinable()) acceptor.join();
    server.reset();
    svc.reset();
  }

  testutil::TempDir dir;
  std::string path = dir.file("helper.sock");
  FakeHost host;
  std::unique_ptr<Service> svc;
  std::unique_ptr<ControlServer> server;
  std::unique_ptr<LocalListener> listener;
  std::thread acceptor;
};

struct WireCase {
  const char* name;
  std::string sent;
  std::vector<std::string> answers;
  bool closes;  // the helper ends the connection after the answers
};

TEST_F(ServiceTest, AnswersRequestLinesAsTheProtocolSays) {
  const WireCase cases[] = {
      {"status", "{\"cmd\":\"status\"}\n", {kIdle}, false},
      {"crlf", "{\"cmd\":\"status\"}\r\n", {kIdle}, false},
      {"two in one write", "{\"cmd\":\"status\"}\n{\"cmd\":\"nope\"}\n", {kIdle, kUnknown}, false},
      {"capital member name", "{\"CMD\":\"status\"}\n", {kIdle}, false},
      {"capital command", "{\"cmd\":\"STATUS\"}\n", {kUnknown}, false},
      {"extra member", "{\"cmd\":\"status\",\"zz\":[1,{\"a\":null}]}\n", {kIdle}, false},
      {"null line", "null\n", {kUnknown}, false},
      {"down then status", "{\"cmd\":\"down\",\"cmd\":\"status\"}\n", {kIdle}, false},
      {"down with nothing up", "{\"cmd\":\"down\"}\n{\"cmd\":\"down\"}\n", {kIdle, kIdle}, false},
      {"empty line", "\n", {kBad}, true},
      {"lone carriage return", "\r\n", {kBad}, true},
      {"two values", "{\"cmd\":\"status\"} {\"cmd\":\"status\"}\n", {kBad}, true},
      {"number command", "{\"cmd\":1}\n", {kBad}, true},
      {"text local", "{\"cmd\":\"up\",\"engine\":\"xray\",\"local\":\"10.0.0.0/8\"}\n", {kBad}, true},
      {"bad line ends the connection", "x\n{\"cmd\":\"status\"}\n", {kBad}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(path);
    client.send(c.sent);
    for (const auto& want : c.answers) EXPECT_EQ(client.line().value_or("<closed>"), want);
    if (c.closes) {
      EXPECT_TRUE(client.closed());
    } else {
      EXPECT_EQ(client.ask("{\"cmd\":\"status\"}"), kIdle) << "connection stays open";
    }
  }
}

TEST_F(ServiceTest, AnswersALastLineWithoutLineFeed) {
  Client client(path);
  client.send("{\"cmd\":\"status\"}\r");
  client.endStream();
  EXPECT_EQ(client.line(), kIdle);
  EXPECT_TRUE(client.closed());
}

TEST_F(ServiceTest, LineLimitIsSixteenMiBWithItsLineFeed) {
  auto lineOf = [](size_t len) {
    std::string head = "{\"cmd\":\"status\",\"pad\":\"";
    std::string l = head + std::string(len - head.size() - 2, 'a') + "\"}";
    return l;
  };
  {
    Client client(path);
    client.send(lineOf(16777215) + "\n");
    EXPECT_EQ(client.line(), kIdle);
    EXPECT_EQ(client.ask("{\"cmd\":\"status\"}"), kIdle);
  }
  {
    Client client(path);
    client.send(lineOf(16777216) + "\n");
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(ServiceTest, UpDownAndStatusFollowTheTunnel) {
  Client a(path), b(path);
  EXPECT_EQ(a.ask(R"({"cmd":"up","engine":"xray","outbound":{}})"),
            R"({"ok":true,"version":"2","up":true,"engine":"xray","rx":500,"tx":5})");
  // An unknown command does not reflect or change the state.
  EXPECT_EQ(b.ask(R"({"cmd":"bogus"})"), kUnknown);
  EXPECT_EQ(b.ask(R"({"cmd":"status"})"),
            R"({"ok":true,"version":"2","up":true,"engine":"xray","rx":500,"tx":5})");
  // Another up closes the running tunnel first, whatever the engine.
  EXPECT_EQ(a.ask(R"({"cmd":"up","engine":"awg","awg":{}})"),
            R"({"ok":true,"version":"2","up":true,"engine":"awg","rx":400,"tx":4})");
  EXPECT_EQ(host.closed, std::vector<std::string>{"xray1"});
  EXPECT_EQ(b.ask(R"({"cmd":"down"})"), kIdle);
  EXPECT_EQ(host.closed, (std::vector<std::string>{"xray1", "awg2"}));
}

TEST_F(ServiceTest, FailedUpLeavesNoTunnel) {
  Client a(path);
  ASSERT_THAT(a.ask(R"({"cmd":"up","engine":"xray"})"), HasSubstr("\"up\":true"));
  struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"up","engine":"awg"})", "unknown engine"},
      {R"({"cmd":"up","engine":"AWG","awg":{}})", "unknown engine"},
      {R"({"cmd":"up"})", "unknown engine"},
      {R"({"cmd":"up","engine":"xray","local":{"v4":["10.0.0.1/8"]}})", "invalid local range"},
      {R"({"cmd":"up","engine":"xray","local":{"v4":["0.0.0.0/0"]}})", "invalid local range"},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(a.ask(R"({"cmd":"up","engine":"xray"})"), HasSubstr("\"up\":true"));
    EXPECT_EQ(a.ask(c.request), std::string("{\"ok\":false,\"error\":\"") + c.error +
                                    "\",\"version\":\"2\",\"up\":false,\"rx\":0,\"tx\":0}")
        << c.request;
    EXPECT_EQ(a.ask(R"({"cmd":"status"})"), kIdle);
  }
  host.failWith = "no <address> for x";
  EXPECT_EQ(a.ask(R"({"cmd":"up","engine":"xray"})"),
            R"({"ok":false,"error":"no \u003caddress\u003e for x","version":"2","up":false,"rx":0,"tx":0})");
  EXPECT_EQ(host.started, 6);
  EXPECT_EQ(host.closed.size(), 6u);
}

TEST_F(ServiceTest, LocalRangesAreLoggedAndHandedToTheEngine) {
  Client a(path);
  ::testing::internal::CaptureStderr();
  a.ask(R"({"cmd":"up","engine":"xray","local":{"v4":["10.0.0.0/8","2001:db8::/32"],"v6":["172.16.0.0/12"]}})");
  a.ask(R"({"cmd":"up","engine":"awg","awg":{},"local":{"v4":["10.0.0.0/8"],"v6":["2001:db8::/32"]}})");
  a.ask(R"({"cmd":"up","engine":"wat","local":{"v4":["10.0.0.0/8"]}})");
  a.ask(R"({"cmd":"up","engine":"xray","local":{"v4":["10.0.0.0/8","10.0.0.1/8"]}})");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" local countries: 2 IPv4 and 1 IPv6 ranges skip the tunnel (xray)\n"));
  EXPECT_THAT(log, HasSubstr(" local countries: 1 IPv4 and 1 IPv6 ranges skip the tunnel (awg)\n"));
  EXPECT_THAT(log, HasSubstr(" local countries: 1 IPv4 and 0 IPv6 ranges skip the tunnel (wat)\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "no line for an invalid list";
  EXPECT_EQ(host.xrayPrefixes, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "2001:db8::/32"}));
  EXPECT_EQ(host.awgPrefixes, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(ServiceTest, TunnelOutlivesTheConnectionThatMadeIt) {
  {
    Client a(path);
    ASSERT_THAT(a.ask(R"({"cmd":"up","engine":"xray"})"), HasSubstr("\"up\":true"));
  }
  Client b(path);
  EXPECT_THAT(b.ask(R"({"cmd":"status"})"), HasSubstr("\"up\":true,\"engine\":\"xray\""));
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(ServiceTest, StatusWaitsForAnUpInProgressAndSeesItsResult) {
  std::promise<void> release;
  host.gate = release.get_future().share();
  Client a(path), b(path);
  a.send(R"({"cmd":"up","engine":"xray"})" "\n");
  host.entered.get_future().wait();
  b.send(R"({"cmd":"status"})" "\n");
  // Give a status that ignored the lock every chance to answer first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  EXPECT_THAT(b.line().value_or(""), HasSubstr("\"up\":true,\"engine\":\"xray\""));
  EXPECT_THAT(a.line().value_or(""), HasSubstr("\"up\":true,\"engine\":\"xray\""));
}

TEST_F(ServiceTest, StopDuringAnUpClosesTheTunnelItStartedAndRefusesLaterUps) {
  std::promise<void> release;
  host.gate = release.get_future().share();
  Client a(path);
  a.send(R"({"cmd":"up","engine":"xray"})" "\n");
  host.entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    svc->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "stop must wait for the up in progress";
  release.set_value();
  stopper.join();
  EXPECT_THAT(a.line().value_or(""), HasSubstr("\"up\":true"));
  EXPECT_EQ(host.closed, std::vector<std::string>{"xray1"});
  // A command that arrives after the stop: status and down still answer,
  // but no new tunnel is made that nothing would take down.
  EXPECT_EQ(a.ask(R"({"cmd":"status"})"), kIdle);
  EXPECT_EQ(a.ask(R"({"cmd":"up","engine":"xray"})"),
            R"({"ok":false,"error":"the helper is stopping","version":"2","up":false,"rx":0,"tx":0})");
  EXPECT_EQ(a.ask(R"({"cmd":"down"})"), kIdle);
  EXPECT_EQ(host.started, 1);
}

TEST_F(ServiceTest, ClosedListenerRefusesNewConnectionsButOpenOnesGoOn) {
  Client a(path);
  EXPECT_EQ(a.ask(R"({"cmd":"status"})"), kIdle);
  ASSERT_TRUE(listener->close());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(connectLocal(path));
  EXPECT_EQ(a.ask(R"({"cmd":"status"})"), kIdle);
}

TEST(ServiceAdmission, RefusedConnectionIsClosedBeforeAnyByte) {
  testutil::TempDir dir;
  Service svc(Engines{});
  ControlServer server(svc, [](const LocalConn&) { return false; });
  auto l = LocalListener::listen(dir.file("helper.sock"));
#ifdef _WIN32
  if (!l) GTEST_SKIP() << l.error().text();
#endif
  ASSERT_TRUE(l);
  std::thread acceptor([&] { server.accept(**l); });
  Client c(dir.file("helper.sock"));
  // The helper may close the connection before the request is written; then
  // the write fails, and either way no answer comes.
  (void)c.trySend("{\"cmd\":\"status\"}\n");
  EXPECT_TRUE(c.closed());
  (void)(*l)->close();
  acceptor.join();
}

// A client that connects and sends nothing while the server is destroyed:
// the destructor ends its connection even when it comes while the connection
// is still being admitted, instead of waiting for the client to hang up.
TEST(ServiceShutdown, DestructorEndsAConnectionThatIsStillBeingAdmitted) {
  testutil::TempDir dir;
  Service svc(Engines{});
  std::promise<void> admitting, release;
  std::shared_future<void> gate = release.get_future().share();
  auto server = std::make_unique<ControlServer>(svc, [&](const LocalConn&) {
    admitting.set_value();
    gate.wait();
    return true;
  });
  auto l = LocalListener::listen(dir.file("helper.sock"));
#ifdef _WIN32
  if (!l) GTEST_SKIP() << l.error().text();
#endif
  ASSERT_TRUE(l);
  std::thread acceptor([&] { server->accept(**l); });
  Client silent(dir.file("helper.sock"));
  admitting.get_future().wait();
  (void)(*l)->close();
  acceptor.join();
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  // Give the destructor every chance to look at the open connections while
  // the admission check still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  // A hang guard, not a timing check: without the fix this never completes
  // until the client hangs up.
  const bool ended = destroyed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the destructor waited for a silent client";
  if (!ended) silent.endStream();
  EXPECT_TRUE(silent.closed());
}

TEST(ServiceEngines, MissingEngineIsAClearError) {
  Service svc(Engines{});
  Request up;
  up.cmd = "up";
  up.engine = "xray";
  Response r = svc.handle(up);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the xray engine is not available");
  up.engine = "awg";
  up.awg.emplace();
  EXPECT_EQ(svc.handle(up).error, "the awg engine is not available");
}

}  // namespace
}  // namespace orlinq
