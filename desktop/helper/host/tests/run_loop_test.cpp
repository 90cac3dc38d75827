// The run loop over the real control socket and the real service record, in
// a temporary data folder; engines and folder failures are faked.
#include "helper/host/run_loop.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "helper/host/folder.h"
#include "helper/host/tests/client.h"

namespace orlinq {
namespace {

using ::testing::HasSubstr;
using testutil::kIdleStatus;
using testutil::LineClient;

// A gated engine: "up" waits at the gate once one is set, so a test can stop
// the service while an "up" is in progress.
struct GatedEngine {
  struct FakeTunnel : Tunnel {
    explicit FakeTunnel(GatedEngine& e) : engine(e) {}
    void close() override { ++engine.closed; }
    std::string iface() const override { return "Orlinq"; }
    GatedEngine& engine;
  };
  std::promise<void> entered;
  std::shared_future<void> gate;
  int started = 0;
  int closed = 0;
  // Where recover ran, and whether the socket took connections by then.
  std::string recoveredIn;
  bool listeningAtRecover = false;

  Engines engines() {
    Engines e;
    e.recover = [this](const std::string& dir) {
      recoveredIn = dir;
      listeningAtRecover = connectLocal(dir + "/helper.sock").ok();
    };
    e.startXray = [this](std::string_view, const PrefixList&) -> TunnelResult {
      ++started;
      if (gate.valid()) {
        entered.set_value();
        gate.wait();
      }
      return std::unique_ptr<Tunnel>(new FakeTunnel(*this));
    };
    return e;
  }
};

class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopHost host() {
    std::shared_ptr<FileSystem> fs = makeSystemFileSystem();
    return {[this] { return dataDir; },
            [this, fs](const std::string& dir) -> Status {
              if (!lockError.empty()) return Error(lockError);
              return lockFolderPosix(*fs, dir);
            },
            [fs](const std::string& path) { fs->removeFile(path); },
            [this](const std::string& path) -> Status {
              lockedSocket = path;
              if (!lockSocketError.empty()) return Error(lockSocketError);
              return {};
            },
            [this](const std::string& dir) { readyDir = dir; }};
  }

  void start() {
    runLoop = std::make_unique<RunLoop>(host(), engine.engines());
    task = std::thread([this] { result = runLoop->run({"OrlinqHelper"}, requests, statuses); });
  }

  void control(uint32_t code, StatusReport current = {}) {
    requests.send(ControlRequest{code, 0, 0, current, 0});
  }

  LineClient connect() {
    Result<LocalConn> c = connectLocal(sockPath);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return LineClient(c ? std::move(*c) : LocalConn());
  }

  void TearDown() override {
    if (task.joinable()) {
      control(svc::kControlStop);
      task.join();
    }
  }

  testutil::TempDir tmp;
  std::string dataDir = tmp.file("Program Data") + "/Orlinq";
  std::string sockPath = dataDir + "/helper.sock";
  std::string lockError, lockSocketError;
  std::string lockedSocket, readyDir;  // what the run loop handed to the host
  GatedEngine engine;
  Chan<ControlRequest> requests;
  Chan<StatusReport> statuses;
  std::unique_ptr<RunLoop> runLoop;
  std::thread task;
  ExitPair result{true, 99};
};

class RunLoopStop : public RunLoopTest, public ::testing::WithParamInterface<uint32_t> {};

// Stop and shutdown are handled alike.
INSTANTIATE_TEST_SUITE_P(StopAndShutdown, RunLoopStop,
                         ::testing::Values(svc::kControlStop, svc::kControlShutdown,
                                                           svc::kControlPreshutdown));

TEST_P(RunLoopStop, ServesTheSocketUntilStopped) {
  // A socket file left behind by a crashed run.
  std::filesystem::create_directories(dataDir);
  std::ofstream(sockPath) << "stale";

  start();
  EXPECT_EQ(statuses.recv(), kStartPendingReport);
  EXPECT_EQ(statuses.recv(), kFolderReadyReport);
  EXPECT_EQ(statuses.recv(), kRunningReport);
  struct stat st {};
  ASSERT_EQ(stat(dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readyDir, dataDir);
  EXPECT_EQ(lockedSocket, sockPath);
  // What an earlier process left is undone before any connection.
  EXPECT_EQ(engine.recoveredIn, dataDir);
  EXPECT_FALSE(engine.listeningAtRecover);

  LineClient client = connect();
  EXPECT_EQ(client.ask(R"({"cmd":"status"})"), kIdleStatus);
  EXPECT_THAT(client.ask(R"({"cmd":"up","engine":"xray"})"), HasSubstr("\"up\":true"));

  control(GetParam(), kRunningReport);
  task.join();
  EXPECT_EQ(statuses.recv(), kStopPendingReport);
  EXPECT_EQ(statuses.recv(), kTunnelDownReport);
  EXPECT_EQ(result, (ExitPair{false, 0}));
  EXPECT_EQ(engine.closed, 1);
  EXPECT_FALSE(std::filesystem::exists(sockPath));
  EXPECT_FALSE(connectLocal(sockPath));

  // The connection opened before the stop still answers, but a late "up"
  // is refused: nothing would be left to take its tunnel down.
  EXPECT_EQ(client.ask(R"({"cmd":"status"})"), kIdleStatus);
  EXPECT_THAT(client.ask(R"({"cmd":"up","engine":"xray"})"),
              HasSubstr(R"("ok":false,"error":"the helper is stopping")"));
  EXPECT_EQ(engine.started, 1);

  statuses.close();
  EXPECT_FALSE(statuses.recv()) << "no report after the stop's";
}

// Interrogate re-posts the status it carries; every other control is ignored.
TEST_F(RunLoopTest, InterrogateRepostsAndOtherControlsChangeNothing) {
  start();
  EXPECT_EQ(statuses.recv(), kStartPendingReport);
  EXPECT_EQ(statuses.recv(), kFolderReadyReport);
  EXPECT_EQ(statuses.recv(), kRunningReport);

  for (uint32_t ignored : {svc::kControlPause, svc::kControlContinue, svc::kControlParamChange,
                           uint32_t(128), uint32_t(0x10)})
    control(ignored, kRunningReport);
  control(svc::kControlInterrogate, kRunningReport);
  // The next report is the interrogate answer: the ignored controls posted none.
  EXPECT_EQ(statuses.recv(), kRunningReport);
  EXPECT_EQ(connect().ask(R"({"cmd":"status"})"), kIdleStatus);
}

TEST_F(RunLoopTest, StopDuringAnUpIsReportedAtOnceAndClosesTheTunnelThatUpStarted) {
  std::promise<void> release;
  engine.gate = release.get_future().share();
  start();
  EXPECT_EQ(statuses.recv(), kStartPendingReport);
  EXPECT_EQ(statuses.recv(), kFolderReadyReport);
  EXPECT_EQ(statuses.recv(), kRunningReport);

  LineClient client = connect();
  client.send(R"({"cmd":"up","engine":"xray"})");
  engine.entered.get_future().wait();
  control(svc::kControlStop, kRunningReport);
  // Reported while the "up" still holds the record's lock.
  EXPECT_EQ(statuses.recv(), kStopPendingReport);
  EXPECT_EQ(engine.closed, 0);

  release.set_value();
  task.join();
  // Checkpoint 2 only once the tunnel that "up" started is down.
  EXPECT_EQ(statuses.recv(), kTunnelDownReport);
  EXPECT_THAT(client.line().value_or(""), HasSubstr("\"up\":true"));
  EXPECT_EQ(engine.closed, 1);
  EXPECT_EQ(result, (ExitPair{false, 0}));
}

TEST_F(RunLoopTest, FolderOrSocketFailureLogsAndEndsWithServiceSpecificCodeOne) {
  struct Case {
    const char* what;
    std::string lockError, lockSocketError;
    std::string dir;
    std::string logged;
  };
  const std::string longDir = tmp.file(std::string(120, 'd'));
  const Case cases[] = {
      {"icacls refused", "icacls: C:\\ProgramData\\Orlinq: Access is denied.", "", dataDir,
       "icacls: C:\\ProgramData\\Orlinq: Access is denied."},
      {"socket path too long", "", "", longDir, "listen unix " + longDir + "/helper.sock"},
      {"socket rights not set", "", "lock " + sockPath + ": access is denied", dataDir,
       "lock " + sockPath + ": access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lockError = c.lockError;
    lockSocketError = c.lockSocketError;
    dataDir = c.dir;
    Chan<StatusReport> reports;
    Chan<ControlRequest> none;
    RunLoop loop(host(), Engines{});
    ::testing::internal::CaptureStderr();
    ExitPair r = loop.run({}, none, reports);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, (ExitPair{true, 1}));
    EXPECT_THAT(log, HasSubstr(" " + c.logged));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    reports.close();
    EXPECT_EQ(reports.recv(), kStartPendingReport);
    if (!c.lockError.empty()) {
      EXPECT_FALSE(reports.recv()) << "no progress past a folder that failed";
      continue;
    }
    EXPECT_EQ(reports.recv(), kFolderReadyReport);
    EXPECT_FALSE(reports.recv()) << "never reports running";
    EXPECT_FALSE(connectLocal(c.dir + "/helper.sock")) << "nobody listens";
    EXPECT_FALSE(std::filesystem::exists(c.dir + "/helper.sock"));
  }
}

TEST_F(RunLoopTest, WithoutProgramDataTheFolderIsOrlinqInTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const char* saved = std::getenv("ProgramData");
  std::string savedValue = saved ? saved : "";
  unsetenv("ProgramData");

  RunLoopHost real = systemRunLoopHost();
  EXPECT_EQ(real.dataDir(), "Orlinq");
  RunLoop loop(real, Engines{});
  Chan<StatusReport> reports;
  Chan<ControlRequest> reqs;
  std::thread t([&] { (void)loop.run({}, reqs, reports); });
  EXPECT_EQ(reports.recv(), kStartPendingReport);
  EXPECT_EQ(reports.recv(), kFolderReadyReport);
  EXPECT_EQ(reports.recv(), kRunningReport);
  EXPECT_TRUE(connectLocal((tmp.path() / "Orlinq" / "helper.sock").string()));
  reqs.send(ControlRequest{svc::kControlStop, 0, 0, {}, 0});
  t.join();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Orlinq" / "helper.sock"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "Orlinq"));

  if (saved) setenv("ProgramData", savedValue.c_str(), 1);
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace orlinq
