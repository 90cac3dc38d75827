// Without wintun.dll beside the program or in the system directory, the
// Wintun layer fails with the loader's chain of texts, even when a
// wintun.dll lies in the working directory and on PATH.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "common/testing/temp_dir.h"
#include "common/windows/win_error.h"
#include "tun/windows/wintun_device.h"

namespace orlinq::tun {
namespace {

std::filesystem::path programDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

TEST(WintunMissing, TheLoaderSearchesOnlyTheProgramAndSystemDirectories) {
  // A loadable wintun.dll (the stand-in built one level up) in the working
  // directory and first on PATH: neither place may be searched.
  orlinq::testutil::TempDir dir;
  std::filesystem::copy_file(programDir().parent_path() / "wintun.dll", dir.path() / "wintun.dll");
  wchar_t oldDir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldDir);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  const wchar_t* oldPath = _wgetenv(L"PATH");
  std::wstring path = dir.path().wstring() + L";" + (oldPath ? oldPath : L"");
  SetEnvironmentVariableW(L"PATH", path.c_str());

  const std::string expected = "Error creating interface: Error loading wintun.dll DLL: Unable to load library: " +
                               winError(ERROR_MOD_NOT_FOUND).text();
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed load is tried again, with the same answer
    auto dev = WintunDevice::create(wintunDll(), kAdapterName, 1420, net::Guid{});
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().text(), expected);
  }
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);
  SetCurrentDirectoryW(oldDir);
}

}  // namespace
}  // namespace orlinq::tun
