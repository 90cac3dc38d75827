// "helper install" and "helper uninstall" against Wine's service manager, run
// from a folder whose path holds a blank. "helper install" itself is refused
// there: Wine keeps no owner and rights of files, so the folder reads as the
// user's. The registration is then run in this process, with the real
// service manager calls, for the copied helper.
//
// install also starts the service. Under Wine a service runs in session 1,
// so the real helper, started by the manager, refuses to run as a service
// and exits; Wine's manager then fails the start ("service request
// timeout"). install reports that error, and the entry stays registered:
// the same path a failed start takes on Windows.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "helper/host/paths.h"
#include "helper/host/registration.h"
#include "helper/host/tests/wine/wine_util.h"
#include "helper/host/windows/adapters.h"

namespace orlinq {
namespace {

using wine::ScHandle;

// The QueryServiceConfig2W record of a level; empty when the manager cannot
// give it (Wine 8 answers ERROR_INVALID_LEVEL for the failure actions).
std::vector<BYTE> config2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : 1);
  if (QueryServiceConfig2W(service, level, buf.data(), DWORD(buf.size()), &needed)) return buf;
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
  return {};
}

// install from a folder as Wine reports it by default (owned by the
// user, who may write to it): refused with the folder named, before any
// entry is made.
TEST(RegistrationFolderUnderWine, InstallRefusesAFolderOthersCanChange) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::string dir = narrow(tmp) + "orlinq open dir";
  const std::string exe = dir + "\\helper.exe";
  CreateDirectoryW(widen(dir).c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(widen(wine::exeDir() + "\\helper.exe").c_str(), widen(exe).c_str(), FALSE))
      << GetLastError();
  Result<FolderGuard> g = folderGuard(dir);
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_FALSE(g->administrationOwns && !g->othersAdd && !g->othersChange) << "Wine reports the folder as guarded";

  ToolRun install = wine::runProgram(exe, {"install"});
  ASSERT_TRUE(install.started);
  EXPECT_EQ(install.exitCode, 1);
  EXPECT_NE(install.output.find("\"" + dir + "\""), std::string::npos) << install.output;
  EXPECT_NE(install.output.find("install the helper from a folder only administrators can change"),
            std::string::npos)
      << install.output;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle none(OpenServiceW(manager.get(), L"OrlinqHelper", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(none) << "no entry was made";
  DeleteFileW(widen(exe).c_str());
  RemoveDirectoryW(widen(dir).c_str());
}

class RegistrationUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir = narrow(tmp) + "orlinq test dir";
    exe = dir + "\\helper.exe";
    CreateDirectoryW(widen(dir).c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(widen(wine::exeDir() + "\\helper.exe").c_str(), widen(exe).c_str(),
                          FALSE))
        << GetLastError();
    manager = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(*manager);
  }
  void TearDown() override { (void)wine::runProgram(exe, {"uninstall"}); }

  // install as "helper install" runs it, with Wine's service manager, for
  // the copied helper. Wine keeps no owner and rights of files, so every
  // folder reads as the user's and the program-folder check (shown above)
  // would refuse it: here it is told the folders are guarded.
  Status installHere() {
    auto scm = makeWinServiceManager();
    auto fs = makeSystemFileSystem();
    RegistrationHost host{[this]() -> Result<std::string> { return exe; }, [](uint32_t ms) { Sleep(ms); },
                          [] { return dataDir(); }, fs.get(),
                          [](const std::string&) -> Result<FolderGuard> { return FolderGuard{true, false, false}; }};
    return install(*scm, host);
  }

  // The entry as install registers it, read back from the manager.
  void expectEntrySettings() {
    ScHandle service(OpenServiceW(manager->get(), L"OrlinqHelper", SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service) << GetLastError();
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(service.get(), cfg, needed, &needed)) << GetLastError();
    EXPECT_EQ(cfg->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(cfg->dwStartType, DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(cfg->dwErrorControl, DWORD(SERVICE_ERROR_IGNORE));
    EXPECT_EQ(narrow(cfg->lpBinaryPathName), "\"" + exe + "\"");
    EXPECT_EQ(narrow(cfg->lpDisplayName), "Orlinq Helper");
    EXPECT_TRUE(cfg->lpLoadOrderGroup == nullptr || *cfg->lpLoadOrderGroup == 0);
    // The dependencies, where the manager keeps them (Wine's configuration
    // query does not report them): the service key's DependOnService, names
    // each ended by a null, an empty one after the last.
    wchar_t depend[256] = {};
    DWORD size = sizeof depend;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\OrlinqHelper",
                           L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, depend, &size),
              ERROR_SUCCESS);
    std::vector<std::string> dependencies;
    for (const wchar_t* d = depend; *d; d += wcslen(d) + 1) dependencies.push_back(narrow(d));
    EXPECT_EQ(dependencies, (std::vector<std::string>{"BFE", "Nsi", "Tcpip"}));
    EXPECT_EQ(cfg->dwTagId, 0u);
    if (cfg->lpServiceStartName && *cfg->lpServiceStartName) {
      EXPECT_EQ(narrow(cfg->lpServiceStartName), "LocalSystem");
    }

    std::vector<BYTE> d = config2(service.get(), SERVICE_CONFIG_DESCRIPTION);
    ASSERT_FALSE(d.empty());
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
    ASSERT_NE(desc->lpDescription, nullptr);
    EXPECT_EQ(narrow(desc->lpDescription), "Runs the Orlinq connection.");

    // The time the teardown gets after the pre-shutdown control.
    std::vector<BYTE> p = config2(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO);
    if (!p.empty()) {
      EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(p.data())->dwPreshutdownTimeout, 30000u);
    }

    // Wine accepts the recovery setting but keeps no record of it; where the
    // manager keeps one, it is read back here.
    std::vector<BYTE> f = config2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS);
    if (f.empty()) {
      std::printf("note: this service manager cannot report failure actions\n");
      return;
    }
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    EXPECT_EQ(fa->dwResetPeriod, 60u);
    EXPECT_TRUE(fa->lpRebootMsg == nullptr || *fa->lpRebootMsg == 0);
    EXPECT_TRUE(fa->lpCommand == nullptr || *fa->lpCommand == 0);
    ASSERT_EQ(fa->cActions, 1u);
    EXPECT_EQ(fa->lpsaActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[0].Delay, 2000u);
  }

  std::string dir, exe;
  std::unique_ptr<ScHandle> manager;
};

TEST_F(RegistrationUnderWine, InstallThenUninstallTwice) {
  // The start fails under Wine (see above); the entry stays.
  (void)installHere();

  expectEntrySettings();

  // The data folder goes with the entry, whatever is in it.
  const std::string data = dataDir();
  std::filesystem::create_directories(std::filesystem::path(widen(data)) / L"sub");
  std::ofstream(std::filesystem::path(widen(data)) / L"sub" / L"file") << "x";

  for (int run = 0; run < 2; ++run) {
    ToolRun uninstall = wine::runProgram(exe, {"uninstall"});
    EXPECT_EQ(uninstall.exitCode, 0) << "run " << run << ": " << uninstall.output;
    EXPECT_EQ(uninstall.output, "") << "run " << run;
    ScHandle gone(OpenServiceW(manager->get(), L"OrlinqHelper", SERVICE_QUERY_STATUS));
    EXPECT_FALSE(gone);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(widen(data))));
  }
}

// install over a running service: the old one gets the stop control, is
// deleted once it has stopped, and the entry is made again for this helper.
TEST_F(RegistrationUnderWine, InstallReplacesARunningService) {
  // A stand-in for an older helper: the test service under the helper's name.
  HANDLE go = CreateEventW(nullptr, TRUE, TRUE, L"Global\\OrlinqAdapterTestGo");
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::string trace = narrow(tmp) + "orlinq-old-helper-trace.txt";
  DeleteFileW(widen(trace).c_str());
  {
    ScHandle all(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    std::wstring bin = widen(quoteArg(wine::exeDir() + "\\orlinq_test_service.exe") +
                             " OrlinqHelper");
    ScHandle old(CreateServiceW(all.get(), L"OrlinqHelper", L"old", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_IGNORE, bin.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
    ASSERT_TRUE(old) << GetLastError();
    std::wstring mode = L"run", t = widen(trace);
    const wchar_t* args[] = {mode.c_str(), t.c_str()};
    ASSERT_TRUE(StartServiceW(old.get(), 2, args)) << GetLastError();
    ASSERT_EQ(wine::waitForState(old.get(), SERVICE_RUNNING).dwCurrentState,
              DWORD(SERVICE_RUNNING));
  }

  (void)installHere();

  // The old service's record: its parent line, then the one control it got.
  std::ifstream in(trace);
  std::string parent, control;
  std::getline(in, parent);
  std::getline(in, control);
  EXPECT_EQ(control, "1 4 5") << "the old service got the stop control while running";
  ScHandle service(OpenServiceW(manager->get(), L"OrlinqHelper", SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(service) << GetLastError();
  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(service.get(), cfg, needed, &needed)) << GetLastError();
  EXPECT_EQ(narrow(cfg->lpBinaryPathName), "\"" + exe + "\"");
  EXPECT_EQ(narrow(cfg->lpDisplayName), "Orlinq Helper");
  CloseHandle(go);
}

}  // namespace
}  // namespace orlinq
