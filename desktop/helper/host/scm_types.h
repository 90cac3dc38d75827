// The values that pass between the Service Control Manager and the run loop:
// control requests in, status reports out, and the run loop's exit code pair.
// The numbers are the Windows ones, written out so this compiles everywhere.
#pragma once

#include <cstdint>

namespace orlinq {

inline constexpr char kServiceName[] = "OrlinqHelper";

namespace svc {
// Service states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
// Controls.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlParamChange = 6;
inline constexpr uint32_t kControlPreshutdown = 15;
// Controls accepted.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;
// Service type of an own-process service.
inline constexpr uint32_t kWin32OwnProcess = 16;
// Win32 exit codes.
inline constexpr uint32_t kErrorServiceSpecific = 1066;
inline constexpr uint32_t kErrorExceptionInService = 1064;
}  // namespace svc

// What the run loop posts.
struct StatusReport {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t waitHint = 0;
  bool operator==(const StatusReport&) const = default;
};

// One control from the SCM, with the status that was reported last.
struct ControlRequest {
  uint32_t code = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  StatusReport current;
  uintptr_t context = 0;
};

// The result of the run loop: a service-specific flag and a code.
struct ExitPair {
  bool serviceSpecific = false;
  uint32_t code = 0;
  bool operator==(const ExitPair&) const = default;
};

// A SERVICE_STATUS as handed to SetServiceStatus.
struct ScmStatus {
  uint32_t serviceType = svc::kWin32OwnProcess;
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t win32Exit = 0;
  uint32_t specificExit = 0;
  uint32_t checkpoint = 0;
  uint32_t waitHint = 0;
  bool operator==(const ScmStatus&) const = default;
};

// The Win32 and service-specific exit codes that follow from an exit pair:
// code 0 gives 0 and 0; a flagged code gives 1066 and the code; an
// unflagged code gives the code and 0.
inline ScmStatus withExitCodes(const StatusReport& r, ExitPair exit) {
  ScmStatus s;
  s.state = r.state;
  s.accepts = r.accepts;
  s.checkpoint = r.checkpoint;
  s.waitHint = r.waitHint;
  if (exit.code != 0) {
    s.win32Exit = exit.serviceSpecific ? svc::kErrorServiceSpecific : exit.code;
    s.specificExit = exit.serviceSpecific ? exit.code : 0;
  }
  return s;
}

}  // namespace orlinq
