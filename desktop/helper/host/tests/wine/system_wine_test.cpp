// The Windows system adapters under Wine: creating folders, running a tool
// with its output captured, the system directory, message texts, and the
// data folder locked with the system's icacls.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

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

// The folder's security descriptor as the system reads it back, in SDDL.
std::string securityOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd);
  if (err != ERROR_SUCCESS) return "error " + std::to_string(err);
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text ? narrow(text) : "";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// A junction (mount point) at `link` pointing at the folder `target`; false
// where the system cannot make one.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + widen(target);
  const std::wstring print = widen(target);
  // REPARSE_DATA_BUFFER's mount point form, which the user-mode headers lack.
  std::vector<BYTE> buf(8 + 8 + (substitute.size() + print.size() + 2) * 2);
  auto put16 = [&](size_t at, size_t v) { buf[at] = BYTE(v); buf[at + 1] = BYTE(v >> 8); };
  const size_t subBytes = substitute.size() * 2, printBytes = print.size() * 2;
  *reinterpret_cast<DWORD*>(buf.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + 2);
  put16(14, printBytes);
  std::memcpy(buf.data() + 16, substitute.data(), subBytes);
  std::memcpy(buf.data() + 16 + subBytes + 2, print.data(), printBytes);
  HANDLE h = CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0,
                            &got, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(widen(link).c_str());
  return ok;
}

bool isLink(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

void writeFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class DataFolderUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tempDir() + "orlinq lock test";
    fs->removeAll(root);
    ASSERT_TRUE(fs->createDirs(root + "\\Program Data"));
    ASSERT_TRUE(fs->createDirs(root + "\\elsewhere"));
    writeFile(root + "\\elsewhere\\keep.txt");
    elsewhereSecurity = securityOf(root + "\\elsewhere");
  }
  void TearDown() override { fs->removeAll(root); }

  // Wine 8 reports neither the directory attribute through a handle opened
  // on the entry itself nor keeps the security descriptors of files, so the
  // whole sequence can only be seen on Windows.
  bool systemShowsWhatTheSequenceChecks() {
    const std::string probe = root + "\\probe";
    if (!folder->createLocked(probe)) return false;
    Result<FolderPort::Handle> h = folder->openNoFollow(probe);
    if (!h) return false;
    Result<FolderPort::Facts> f = folder->facts(*h);
    folder->close(*h);
    folder->removeNoFollow(probe);
    return f && f->directory && !f->reparsePoint && f->trustedOwner;
  }

  std::unique_ptr<FileSystem> fs = makeSystemFileSystem();
  std::unique_ptr<FolderPort> folder = makeSystemFolderPort();
  std::string root, elsewhereSecurity;
};

// The adapter's calls one by one, as far as Wine carries them.
TEST_F(DataFolderUnderWine, TheFolderPortsCalls) {
  const std::string dir = root + "\\Program Data\\Orlinq";
  Result<bool> made = folder->createLocked(dir);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(isDir(dir));
  made = folder->createLocked(dir);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made) << "something is there already";

  Result<FolderPort::Handle> h = folder->openNoFollow(dir);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_TRUE(folder->facts(*h));
  Status st = folder->applyLock(*h);
  EXPECT_TRUE(st) << st.error().text();

  // Subfolders go, plain files stay.
  ASSERT_TRUE(fs->createDirs(dir + "\\sub\\deeper"));
  writeFile(dir + "\\sub\\deeper\\file");
  writeFile(dir + "\\helper.log");
  folder->pruneChildren(dir);
  EXPECT_FALSE(exists(dir + "\\sub"));
  EXPECT_TRUE(exists(dir + "\\helper.log"));
  folder->close(*h);

  folder->removeNoFollow(dir);
  EXPECT_FALSE(exists(dir));
  EXPECT_FALSE(folder->openNoFollow(dir));
}

TEST_F(DataFolderUnderWine, CreatesTheFolderWithItsOwnSecurityDescriptor) {
  if (!systemShowsWhatTheSequenceChecks()) GTEST_SKIP() << "checked on Windows only";
  const std::string dir = root + "\\Program Data\\Orlinq";
  Status st = lockFolderWindows(*fs, *folder, dir);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(isDir(dir));
  // Owner Local System, protected DACL, exactly the four entries.
  EXPECT_EQ(securityOf(dir), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)(A;OIIO;FRFW;;;IU)");

  // A second start finds its own folder and keeps it.
  writeFile(dir + "\\helper.log");
  st = lockFolderWindows(*fs, *folder, dir);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(exists(dir + "\\helper.log"));
}

TEST_F(DataFolderUnderWine, APlantedJunctionIsRemovedNotFollowed) {
  if (!systemShowsWhatTheSequenceChecks()) GTEST_SKIP() << "checked on Windows only";
  const std::string dir = root + "\\Program Data\\Orlinq";
  if (!makeJunction(dir, root + "\\elsewhere")) GTEST_SKIP() << "no junctions on this system";
  ASSERT_TRUE(isLink(dir));
  Status st = lockFolderWindows(*fs, *folder, dir);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(isDir(dir));
  EXPECT_FALSE(isLink(dir));
  EXPECT_FALSE(exists(dir + "\\keep.txt"));
  // The junction's target: its content and its rights as they were.
  EXPECT_TRUE(exists(root + "\\elsewhere\\keep.txt"));
  EXPECT_EQ(securityOf(root + "\\elsewhere"), elsewhereSecurity);
}

TEST_F(DataFolderUnderWine, AJunctionInsideTheFolderIsRemovedNotFollowed) {
  if (!systemShowsWhatTheSequenceChecks()) GTEST_SKIP() << "checked on Windows only";
  const std::string dir = root + "\\Program Data\\Orlinq";
  ASSERT_TRUE(lockFolderWindows(*fs, *folder, dir));
  if (!makeJunction(dir + "\\helper.sock", root + "\\elsewhere"))
    GTEST_SKIP() << "no junctions on this system";
  ASSERT_TRUE(lockFolderWindows(*fs, *folder, dir));
  EXPECT_FALSE(exists(dir + "\\helper.sock"));
  EXPECT_TRUE(exists(root + "\\elsewhere\\keep.txt"));
  EXPECT_EQ(securityOf(root + "\\elsewhere"), elsewhereSecurity);
}

// What uninstall does with the data folder: a junction inside is removed as
// a link, and the folder it points at keeps its content.
TEST_F(DataFolderUnderWine, RemovingTheFolderNeverDeletesThroughAJunction) {
  const std::string dir = root + "\\Program Data\\Orlinq";
  ASSERT_TRUE(fs->createDirs(dir + "\\sub"));
  writeFile(dir + "\\sub\\file");
  if (!makeJunction(dir + "\\sub\\link", root + "\\elsewhere"))
    GTEST_SKIP() << "no junctions on this system";
  fs->removeAll(dir);
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(exists(root + "\\elsewhere\\keep.txt"));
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
