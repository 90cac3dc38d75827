// The Windows helper.exe's command line, run as a separate process.
#include <regex>

#include <gtest/gtest.h>

#include "helper/host/tests/wine/wine_util.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

TEST(HelperCommandLine, RefusesToRunOutsideTheServiceManager) {
  ToolRun run = wine::runProgram(wine::exeDir() + "\\helper.exe", {});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::regex_match(run.output,
                               std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "this runs as a Windows service\n")))
      << run.output;
}

TEST(HelperCommandLine, UnknownCommands) {
  const std::vector<std::vector<std::string>> cases = {
      {"Install"}, {""}, {"INSTALL", "now"}, {"status"}};
  for (const auto& args : cases) {
    ToolRun run = wine::runProgram(wine::exeDir() + "\\helper.exe", args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 1) << args[0];
    EXPECT_EQ(run.output, "unknown command\n") << args[0];
  }
}

// Run from a command line, the dispatcher call fails; the error reads as the
// system's text for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
TEST(DispatcherOutsideTheServiceManager, FailsWithTheSystemText) {
  ToolRun run = wine::runProgram(wine::exeDir() + "\\orlinq_test_service.exe", {});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, winErrorText(systemMessages(), 1063) + "\n");
  EXPECT_EQ(run.output.find("winapi error"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orlinq
