// Helpers of the Windows tests that run under Wine: where the programs under
// test are, running them, and waiting for a service to reach a state.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "helper/host/system_ports.h"
#include "helper/host/windows/adapters.h"
#include "common/windows/text.h"

namespace orlinq::wine {

// The folder of the running test program; the programs under test are built
// beside it.
inline std::string exeDir() {
  std::string self = executablePath().value();
  return self.substr(0, self.find_last_of('\\'));
}

inline ToolRun runProgram(const std::string& exe, const std::vector<std::string>& args) {
  return makeSystemToolRunner()->run(exe, args);
}

// Owns a service manager handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

inline SERVICE_STATUS_PROCESS queryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                       &needed);
  return st;
}

// Polls until the service reports `state`; gives up after about a minute
// (a hung service then fails the test instead of blocking it).
inline SERVICE_STATUS_PROCESS waitForState(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS_PROCESS st{};
  for (int i = 0; i < 3000; ++i) {
    st = queryStatus(service);
    if (st.dwCurrentState == state) break;
    Sleep(20);
  }
  return st;
}

}  // namespace orlinq::wine
