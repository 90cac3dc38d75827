// The Windows helper.exe's command line, run as a separate process.
#include <regex>

#include <gtest/gtest.h>

#include "helper/host/wine/wine_util.h"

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

}  // namespace
}  // namespace orlinq
