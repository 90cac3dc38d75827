#include "common/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace orlinq {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

std::string numbered(int i) { return "line " + std::to_string(i) + " of the helper's log\n"; }

TEST(BoundedLog, KeepsTheNewestLinesWithinTheBound) {
  testutil::TempDir dir;
  const std::string path = dir.file("helper.log");
  constexpr size_t kMax = 1000;
  auto store = openLogStore(path);
  ASSERT_TRUE(store) << store.error().text();
  BoundedLog log(std::move(*store), kMax);
  for (int i = 0; i < 500; ++i) {
    log.write(numbered(i));
    const std::string text = contentOf(path);
    ASSERT_LE(text.size(), kMax) << "after line " << i;
    // Whole lines, newest last, none missing between the oldest kept and it.
    std::vector<std::string> lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    const int first = std::stoi(lines.front().substr(5));
    for (size_t k = 0; k < lines.size(); ++k)
      ASSERT_EQ(lines[k] + "\n", numbered(first + int(k))) << "after line " << i;
    ASSERT_EQ(lines.back() + "\n", numbered(i));
  }
  // Dropping happened, and kept the file well filled.
  EXPECT_GT(contentOf(path).size(), kMax / 2);
}

TEST(BoundedLog, AnEarlierFileIsContinuedAndAnOverlongLineIsCut) {
  testutil::TempDir dir;
  const std::string path = dir.file("helper.log");
  std::ofstream(path, std::ios::binary) << "from the last run\n";
  auto store = openLogStore(path);
  ASSERT_TRUE(store) << store.error().text();
  BoundedLog log(std::move(*store), 64);
  log.write("this run\n");
  EXPECT_EQ(contentOf(path), "from the last run\nthis run\n");
  log.write(std::string(200, 'x') + "\n");
  EXPECT_EQ(contentOf(path), std::string(63, 'x') + "\n");
}

// A hard link planted as the log file names someone else's file: it is
// neither written nor given the log's rights.
TEST(BoundedLog, ALogFileWithASecondLinkIsRefused) {
  testutil::TempDir dir;
  const std::string other = dir.file("other.txt"), path = dir.file("helper.log");
  std::ofstream(other, std::ios::binary) << "someone else's\n";
  std::filesystem::create_hard_link(other, path);
  auto store = openLogStore(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "open: the log file has more than one link");
  EXPECT_EQ(contentOf(other), "someone else's\n");
}

TEST(LogFile, TheLoggersLinesAlsoGoToTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("helper.log");
  ASSERT_TRUE(enableLogFile(path));
  log::line("listen unix helper.sock: failed");
  log::setSink(nullptr);
  log::line("after the sink was removed");
  const std::string text = contentOf(path);
  EXPECT_EQ(text.size(), log::stamp().size() + std::string("listen unix helper.sock: failed\n").size());
  EXPECT_NE(text.find(" listen unix helper.sock: failed\n"), std::string::npos) << text;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted at the path is not followed.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link.log"));
  EXPECT_FALSE(openLogStore(dir.file("link.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
#else
  // Local System and Administrators only, whatever the folder hands down.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(std::filesystem::path(path).wstring().c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  LPWSTR sddl = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr);
  // Wine keeps no security descriptors of files; Windows reads back ours.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    EXPECT_EQ(std::wstring(sddl ? sddl : L""), L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  }
  LocalFree(sddl);
  LocalFree(sd);
#endif
}

}  // namespace
}  // namespace orlinq
