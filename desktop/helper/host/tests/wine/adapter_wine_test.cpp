// The service adapter under Wine's real service manager, through the test
// service beside this program: what the manager sees at start, interrogate,
// an ignored control, stop, and a failing start.
#include <windows.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "helper/host/tests/wine/wine_util.h"

namespace orlinq {
namespace {

using wine::ScHandle;
using wine::waitForState;

class AdapterUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(*manager) << GetLastError();
    go = CreateEventW(nullptr, FALSE, FALSE, L"Global\\OrlinqAdapterTestGo");
    ASSERT_NE(go, nullptr);
    std::wstring bin = widen(quoteArg(wine::exeDir() + "\\orlinq_test_service.exe"));
    service = std::make_unique<ScHandle>(CreateServiceW(
        manager->get(), L"OrlinqAdapterTest", L"Orlinq adapter test", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, bin.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(*service) << GetLastError();
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    trace = narrow(tmp) + "orlinq-adapter-trace.txt";
    DeleteFileW(widen(trace).c_str());
  }

  void TearDown() override {
    if (service && *service) {
      SERVICE_STATUS st{};
      ControlService(service->get(), SERVICE_CONTROL_STOP, &st);
      SetEvent(go);
      waitForState(service->get(), SERVICE_STOPPED);
      DeleteService(service->get());
    }
    service.reset();
    if (go) CloseHandle(go);
  }

  void start(const std::string& mode) {
    std::wstring m = widen(mode), t = widen(trace);
    const wchar_t* args[] = {m.c_str(), t.c_str()};
    ASSERT_TRUE(StartServiceW(service->get(), 2, args)) << GetLastError();
  }

  std::string traced() {
    std::ifstream in(trace);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<ScHandle> manager, service;
  HANDLE go = nullptr;
  std::string trace;
};

TEST_F(AdapterUnderWine, StartInterrogateIgnoredControlAndStop) {
  start("run");
  SERVICE_STATUS_PROCESS st = waitForState(service->get(), SERVICE_START_PENDING);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_START_PENDING));
  EXPECT_EQ(st.dwControlsAccepted, 0u);

  SetEvent(go);
  st = waitForState(service->get(), SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service->get(), SERVICE_CONTROL_INTERROGATE, &answer))
      << GetLastError();
  EXPECT_EQ(answer.dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(answer.dwControlsAccepted, 5u);
  // A user-defined control reaches every service; the run loop ignores it.
  ASSERT_TRUE(ControlService(service->get(), 200, &answer)) << GetLastError();
  EXPECT_EQ(answer.dwCurrentState, DWORD(SERVICE_RUNNING));

  ASSERT_TRUE(ControlService(service->get(), SERVICE_CONTROL_STOP, &answer)) << GetLastError();
  st = waitForState(service->get(), SERVICE_STOP_PENDING);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOP_PENDING));
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  SetEvent(go);
  st = waitForState(service->get(), SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);

  // The helper's own check finds the manager as the parent; Wine runs
  // services in session 1, where the helper's check refuses them.
  // Each control reached the run loop in order, carrying the last status.
  EXPECT_TRUE(std::regex_match(traced(), std::regex("parent services\\.exe session 1\n"
                                                    "4 4 5\n200 4 5\n1 4 5\n")))
      << traced();
}

TEST_F(AdapterUnderWine, AFailedStartEndsStoppedWithServiceSpecificCodeOne) {
  start("fail");
  SERVICE_STATUS_PROCESS st = waitForState(service->get(), SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace orlinq
