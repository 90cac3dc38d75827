// The Linux helper program itself: run in the foreground, stopped by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "helper/host/tests/client.h"

extern char** environ;

namespace orlinq {
namespace {

using testutil::kIdleStatus;
using testutil::LineClient;

// A running helper with its standard error captured in a file.
struct Helper {
  pid_t pid = -1;
  std::string errFile;

  Helper(const std::vector<std::string>& args, const std::string& programData,
         const std::string& errPath)
      : errFile(errPath) {
    std::vector<std::string> argv{ORLINQ_HELPER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env{"ProgramData=" + programData, "PATH=/usr/bin:/bin"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  int wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string err() const {
    std::ifstream in(errFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Waits until the helper answers on its socket (or has ended).
std::optional<LineClient> connectWhenListening(const std::string& path, pid_t pid) {
  for (;;) {
    if (Result<LocalConn> c = connectLocal(path)) return LineClient(std::move(*c));
    if (waitpid(pid, nullptr, WNOHANG) != 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class Foreground : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, Foreground, ::testing::Values(SIGTERM, SIGINT));

TEST_P(Foreground, ServesUntilTheSignalThenRemovesTheSocketAndExitsZero) {
  testutil::TempDir tmp;
  const std::string dir = tmp.file("data") + "/Orlinq";
  const std::string sock = dir + "/helper.sock";
  std::filesystem::create_directories(dir);
  std::ofstream(sock) << "stale";

  Helper helper({}, tmp.file("data"), tmp.file("stderr"));
  std::optional<LineClient> client = connectWhenListening(sock, helper.pid);
  ASSERT_TRUE(client) << helper.err();
  EXPECT_EQ(client->ask(R"({"cmd":"status"})"), kIdleStatus);
  EXPECT_THAT(client->ask(R"({"cmd":"up","engine":"awg","awg":{}})"),
              ::testing::HasSubstr(R"("ok":false,"error":)"));

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  kill(helper.pid, GetParam());
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(ForegroundCommands, RegistrationIsWindowsOnlyAndOtherArgumentsAreUnknown) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"install"}, "install: only on Windows\n"},
      {{"uninstall", "now"}, "uninstall: only on Windows\n"},
      {{"Install"}, "unknown command\n"},
      {{""}, "unknown command\n"},
  };
  testutil::TempDir tmp;
  for (const Case& c : cases) {
    Helper helper(c.args, tmp.file("data"), tmp.file("stderr"));
    EXPECT_EQ(helper.wait(), 1);
    EXPECT_EQ(helper.err(), c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.file("data"))) << "a command touched the data folder";
}

TEST(ForegroundCommands, AFolderThatCannotBeMadeEndsWithStatusOne) {
  testutil::TempDir tmp;
  std::ofstream(tmp.file("file")) << "not a folder";
  Helper helper({}, tmp.file("file"), tmp.file("stderr"));
  EXPECT_EQ(helper.wait(), 1);
  EXPECT_THAT(helper.err(), ::testing::HasSubstr(tmp.file("file") + "/Orlinq"));
}

}  // namespace
}  // namespace orlinq
