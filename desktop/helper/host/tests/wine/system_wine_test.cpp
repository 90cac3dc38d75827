// The Windows system adapters under Wine: creating folders, running a tool
// with its output captured, the system directory, message texts, and the
// data folder locked with the system's icacls.
#include <windows.h>

#include <gtest/gtest.h>

#include "helper/host/folder.h"
#include "helper/host/tests/wine/wine_util.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

std::string tempDir() {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  return narrow(tmp);
}

bool isDir(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(ToolRunnerUnderWine, CapturesBothStreamsAndTheExitStatus) {
  std::unique_ptr<ToolRunner> tools = makeSystemToolRunner();
  Result<std::string> sys = tools->systemDirectory();
  ASSERT_TRUE(sys);
  ToolRun run = tools->run(*sys + "\\cmd.exe", {"/c", "echo out& echo err 1>&2& exit 3"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.output, "out\r\nerr \r\n");

  EXPECT_FALSE(tools->run(*sys + "\\no-such-tool.exe", {}).started);
}

TEST(FileSystemUnderWine, CreatesParentsAndReportsWhatStopsIt) {
  std::unique_ptr<FileSystem> fs = makeSystemFileSystem();
  const std::string root = tempDir() + "orlinq fs test";
  fs->removeAll(root);
  const std::string nested = root + "\\a b\\Orlinq";
  ASSERT_TRUE(fs->createDirs(nested));
  EXPECT_TRUE(isDir(nested));
  EXPECT_TRUE(fs->createDirs(nested)) << "an existing folder is fine";

  const std::string file = root + "\\file";
  HANDLE h = CreateFileW(widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  Status st = fs->createDirs(file + "\\Orlinq");
  ASSERT_FALSE(st);
  // The parent that is a file is the one that cannot be made.
  EXPECT_EQ(st.error().text().rfind("mkdir " + file + ": ", 0), 0u) << st.error().text();

  fs->removeAll(root);
  EXPECT_FALSE(isDir(root));
}

TEST(LockFolderUnderWine, CreatesTheFolderAndRunsIcaclsFromTheSystemDirectory) {
  std::unique_ptr<FileSystem> fs = makeSystemFileSystem();
  std::unique_ptr<ToolRunner> tools = makeSystemToolRunner();
  const std::string root = tempDir() + "orlinq lock test";
  fs->removeAll(root);
  Status st = lockFolderWindows(*fs, *tools, root + "\\Program Data\\Orlinq");
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(isDir(root + "\\Program Data\\Orlinq"));
  fs->removeAll(root);
}

TEST(MessagesUnderWine, SystemTextsWithoutLineBreaksOrTheNumber) {
  std::string denied = winErrorText(systemMessages(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.empty());
  EXPECT_NE(denied.back(), '\n');
  EXPECT_NE(denied.back(), '\r');
  EXPECT_EQ(winErrorText(systemMessages(), 0x2000FFFF), "winapi error #536936447");
}

}  // namespace
}  // namespace orlinq
