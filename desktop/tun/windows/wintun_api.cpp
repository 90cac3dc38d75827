#include "tun/windows/wintun_api.h"

#include <cwchar>
#include <string_view>

#include "common/log.h"
#include "common/windows/win_error.h"
#include "common/windows/text.h"

namespace orlinq::tun {
namespace {

// LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32: a
// wintun.dll planted in the working directory or on PATH is never picked up.
constexpr DWORD kSearchAppAndSystemDirs = 0xA00;

// The library's messages go to the process-wide logger as they are.
void WINAPI passToLogger(WintunLogLevel, DWORD64, LPCWSTR message) {
  if (message) log::line(narrow(std::wstring_view(message, std::wcslen(message))));
}

template <class Fn>
Status resolve(HMODULE module, const char* name, Fn& fn) {
  FARPROC p = GetProcAddress(module, name);
  if (!p) return lastWinError().wrap(std::string("Error getting ") + name + " address");
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return {};
}

Status resolveAll(HMODULE m, WintunApi& api) {
  for (Status s : {resolve(m, "WintunCreateAdapter", api.createAdapter),
                   resolve(m, "WintunOpenAdapter", api.openAdapter),
                   resolve(m, "WintunCloseAdapter", api.closeAdapter),
                   resolve(m, "WintunGetAdapterLUID", api.getAdapterLuid),
                   resolve(m, "WintunSetLogger", api.setLogger),
                   resolve(m, "WintunStartSession", api.startSession),
                   resolve(m, "WintunEndSession", api.endSession),
                   resolve(m, "WintunGetReadWaitEvent", api.getReadWaitEvent),
                   resolve(m, "WintunReceivePacket", api.receivePacket),
                   resolve(m, "WintunReleaseReceivePacket", api.releaseReceivePacket),
                   resolve(m, "WintunAllocateSendPacket", api.allocateSendPacket),
                   resolve(m, "WintunSendPacket", api.sendPacket)})
    if (!s) return s;
  return {};
}

}  // namespace

Result<const WintunApi*> WintunLibrary::load() {
  std::lock_guard lock(mu_);
  if (loaded_) return &api_;
  HMODULE module = LoadLibraryExW(fileName_.c_str(), nullptr, kSearchAppAndSystemDirs);
  if (!module)
    return lastWinError().wrap("Unable to load library").wrap("Error loading " + narrow(fileName_) + " DLL");
  WintunApi api{};
  if (Status s = resolveAll(module, api); !s) {
    FreeLibrary(module);
    return s.error();
  }
  api.setLogger(passToLogger);
  api_ = api;
  loaded_ = true;
  return &api_;
}

WintunLibrary& wintunDll() {
  static WintunLibrary library(L"wintun.dll");
  return library;
}

}  // namespace orlinq::tun
