#include "helper/host/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helper/host/tests/fakes.h"

namespace orlinq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FakeFileSystem;
using testutil::FakeToolRunner;

const std::string kDir = "C:\\ProgramData\\Orlinq";

TEST(LockFolderWindows, CreatesTheFolderThenRunsIcaclsFromTheSystemDirectory) {
  FakeFileSystem fs;
  FakeToolRunner tools;
  ASSERT_TRUE(lockFolderWindows(fs, tools, kDir));
  EXPECT_THAT(fs.calls, ElementsAre("createDirs " + kDir));
  // By full path: never looked up on the search path.
  EXPECT_EQ(tools.ranExe, "C:\\Windows\\system32\\icacls.exe");
  EXPECT_THAT(tools.ranArgs,
              ElementsAre(kDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                          "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-4:(OI)(CI)M"));
}

TEST(LockFolderWindows, Failures) {
  struct Case {
    const char* what;
    std::set<std::string> fsFail, toolFail;
    ToolRun run;
    const char* error;
  };
  const Case cases[] = {
      {"folder not created", {"createDirs"}, {}, {true, 0, ""},
       "mkdir C:\\ProgramData\\Orlinq: access is denied"},
      {"no system directory", {}, {"systemDirectory"}, {true, 0, ""}, "icacls: "},
      {"icacls did not start", {}, {}, {false, 0, ""}, "icacls: "},
      {"icacls failed", {}, {}, {true, 1, "C:\\ProgramData\\Orlinq: Access is denied.\r\n"},
       "icacls: C:\\ProgramData\\Orlinq: Access is denied.\r\n"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.fail = c.fsFail;
    FakeToolRunner tools;
    tools.fail = c.toolFail;
    tools.result = c.run;
    Status st = lockFolderWindows(fs, tools, kDir);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
  }
}

TEST(LockFolderPosix, CreatesTheFolderWithMode0755) {
  FakeFileSystem fs;
  ASSERT_TRUE(lockFolderPosix(fs, "/var/lib/Orlinq"));
  EXPECT_THAT(fs.calls, ElementsAre("createDirs /var/lib/Orlinq", "setMode /var/lib/Orlinq 493"));

  FakeFileSystem failing;
  failing.fail = {"createDirs"};
  Status st = lockFolderPosix(failing, "/var/lib/Orlinq");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir /var/lib/Orlinq: access is denied");
  EXPECT_THAT(failing.calls, ElementsAre("createDirs /var/lib/Orlinq"));
}

}  // namespace
}  // namespace orlinq
