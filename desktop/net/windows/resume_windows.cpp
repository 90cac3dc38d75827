#include "net/windows/resume_windows.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "common/windows/win_error.h"

namespace orlinq::net {
namespace {

// powrprof.h of this mingw-w64 declares none of these.
constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
constexpr ULONG kResumeAutomatic = 0x12;    // PBT_APMRESUMEAUTOMATIC: sent at every resume
using NotifyCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct SubscribeParameters {  // DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS
  NotifyCallback callback;
  PVOID context;
};
using RegisterFn = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, HANDLE* registration);
using UnregisterFn = DWORD(WINAPI*)(HANDLE registration);

// The documentation does not say whether unregistering waits for a call in
// progress, so the callback's context is a number looked up here, and a
// call runs under the lock that removing the entry takes.
std::mutex gMu;
std::map<std::uint64_t, std::function<void()>> gCallbacks;
std::uint64_t gNextId = 1;

ULONG CALLBACK onPower(PVOID context, ULONG type, PVOID) {
  if (type != kResumeAutomatic) return ERROR_SUCCESS;
  std::lock_guard lock(gMu);
  auto it = gCallbacks.find(reinterpret_cast<std::uintptr_t>(context));
  if (it != gCallbacks.end()) it->second();
  return ERROR_SUCCESS;
}

struct PowerApi {
  RegisterFn registerFn = nullptr;
  UnregisterFn unregisterFn = nullptr;
  Error error{""};
};

// Loaded once and kept for the process (Windows 8 and later have it).
const PowerApi& powerApi() {
  static const PowerApi api = [] {
    PowerApi a;
    HMODULE powrprof = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!powrprof) {
      a.error = lastWinError().wrap("load powrprof.dll");
      return a;
    }
    a.registerFn = reinterpret_cast<RegisterFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(powrprof, "PowerRegisterSuspendResumeNotification")));
    a.unregisterFn = reinterpret_cast<UnregisterFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(powrprof, "PowerUnregisterSuspendResumeNotification")));
    if (!a.registerFn || !a.unregisterFn) a.error = lastWinError().wrap("PowerRegisterSuspendResumeNotification");
    return a;
  }();
  return api;
}

}  // namespace

Result<std::unique_ptr<ResumeNotice>> ResumeNotice::start(std::function<void()> onResume) {
  const PowerApi& api = powerApi();
  if (!api.registerFn) return api.error;
  std::unique_ptr<ResumeNotice> notice(new ResumeNotice);
  {
    std::lock_guard lock(gMu);
    notice->id_ = gNextId++;
    gCallbacks.emplace(notice->id_, std::move(onResume));
  }
  // The system copies the parameters when it registers them.
  SubscribeParameters params{&onPower, reinterpret_cast<PVOID>(std::uintptr_t(notice->id_))};
  HANDLE registration = nullptr;
  if (DWORD e = api.registerFn(kDeviceNotifyCallback, &params, &registration); e != ERROR_SUCCESS) {
    return winError(e).wrap("PowerRegisterSuspendResumeNotification");  // the destructor drops the entry
  }
  notice->registration_ = registration;
  return notice;
}

ResumeNotice::~ResumeNotice() {
  if (registration_) powerApi().unregisterFn(registration_);
  std::lock_guard lock(gMu);
  gCallbacks.erase(id_);
}

}  // namespace orlinq::net
