#include "helper/host/entry.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/host/tests/fakes.h"

namespace orlinq {
namespace {

using testutil::FakeProcessTable;

TEST(StartedBySCM, OnlyServicesExeInSessionZeroCounts) {
  struct Case {
    const char* what;
    std::function<void(FakeProcessTable&)> change;
    bool expected;
  };
  const Case cases[] = {
      {"services.exe in session 0", [](FakeProcessTable&) {}, true},
      {"name in other letter case", [](FakeProcessTable& t) { t.list[1].image = "SERVICES.EXE"; },
       true},
      {"services.exe in session 1", [](FakeProcessTable& t) { t.sessions[600] = 1; }, false},
      {"another image in session 0", [](FakeProcessTable& t) { t.list[1].image = "cmd.exe"; },
       false},
      {"similar name", [](FakeProcessTable& t) { t.list[1].image = "services.exe.bak"; }, false},
      {"parent no longer listed", [](FakeProcessTable& t) { t.parent = 1234; }, false},
      {"parent id unreadable", [](FakeProcessTable& t) { t.fail = {"parentPid"}; }, false},
      {"process list unreadable", [](FakeProcessTable& t) { t.fail = {"processes"}; }, false},
      {"session unreadable", [](FakeProcessTable& t) { t.fail = {"sessionOf"}; }, false},
  };
  for (const Case& c : cases) {
    FakeProcessTable table;
    c.change(table);
    EXPECT_EQ(startedBySCM(table), c.expected) << c.what;
  }
}

TEST(RunAsService, RefusesWithoutTheManagerAndOtherwiseRunsTheDispatcher) {
  FakeProcessTable table;
  int dispatched = 0;
  auto dispatch = [&]() -> Status {
    ++dispatched;
    return Error("the service process could not connect to the service controller");
  };

  Status st = runAsService(table, dispatch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the service process could not connect to the service controller");
  EXPECT_EQ(dispatched, 1);

  table.sessions[600] = 1;
  st = runAsService(table, dispatch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "this runs as a Windows service");
  EXPECT_EQ(dispatched, 1);
}

TEST(CommandLine, FirstArgumentChoosesTheCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* ran;  // which command ran, "" for none
    Outcome outcome;
  };
  const Case cases[] = {
      {{}, "none", {1, "this runs as a Windows service", true}},
      {{"install"}, "install", {0, "", false}},
      {{"install", "now"}, "install", {0, "", false}},
      {{"uninstall"}, "uninstall", {1, "access is denied", false}},
      {{"Install"}, "", {1, "unknown command", false}},
      {{""}, "", {1, "unknown command", false}},
      {{"start", "install"}, "", {1, "unknown command", false}},
  };
  for (const Case& c : cases) {
    std::string ran;
    Commands commands{
        [&]() -> Status {
          ran = "none";
          return Error("this runs as a Windows service");
        },
        [&]() -> Status {
          ran = "install";
          return {};
        },
        [&]() -> Status {
          ran = "uninstall";
          return Error("access is denied");
        },
    };
    Outcome o = runCommandLine(c.args, commands);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran, c.ran) << label;
    EXPECT_EQ(o.exitCode, c.outcome.exitCode) << label;
    EXPECT_EQ(o.message, c.outcome.message) << label;
    EXPECT_EQ(o.logged, c.outcome.logged) << label;
  }
}

TEST(CommandLine, ErrorsGoToStandardErrorPlainOrAsADatedLine) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish({1, "unknown command", false}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unknown command\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish({1, "this runs as a Windows service", true}), 1);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(logged, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:"
                                                  "[0-9]{2} this runs as a Windows service\n")))
      << logged;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish({}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orlinq
