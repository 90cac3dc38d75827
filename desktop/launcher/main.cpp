// launcher.exe: keeps the desktop interface to one instance per logon
// session. A second start brings the running window to the front; otherwise
// the interface is started on the bundled Java runtime and the launcher
// lives as long as it does. It never shows a message and always exits 0.
#include <windows.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/windows/handle.h"
#include "common/windows/self.h"
#include "launcher/launcher.h"

namespace orlinq::launcher {
namespace {

// A function of a system library, looked up by name when first called. The
// library is loaded from the system folder only.
template <class Fn>
class LazyProc {
 public:
  LazyProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}

  // Null when the library or the function is missing.
  Fn* get() {
    if (!looked_) {
      looked_ = true;
      HMODULE module = LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module != nullptr) {
        // Through the generic function type, the documented way to convert
        // a looked-up address without a cast warning.
        auto generic = reinterpret_cast<void (*)()>(GetProcAddress(module, name_));
        fn_ = reinterpret_cast<Fn*>(generic);
      }
    }
    return fn_;
  }

 private:
  const wchar_t* library_;
  const char* name_;
  bool looked_ = false;
  Fn* fn_ = nullptr;
};

LazyProc<decltype(CreateMutexW)> createMutex(L"kernel32.dll", "CreateMutexW");
LazyProc<decltype(FindWindowW)> findWindow(L"user32.dll", "FindWindowW");
LazyProc<decltype(ShowWindow)> showWindow(L"user32.dll", "ShowWindow");
LazyProc<decltype(SetForegroundWindow)> setForegroundWindow(L"user32.dll", "SetForegroundWindow");
LazyProc<decltype(EnumWindows)> enumWindows(L"user32.dll", "EnumWindows");
LazyProc<decltype(GetWindowTextW)> getWindowText(L"user32.dll", "GetWindowTextW");
LazyProc<decltype(GetWindowThreadProcessId)> windowProcess(L"user32.dll", "GetWindowThreadProcessId");
LazyProc<decltype(IsIconic)> isIconic(L"user32.dll", "IsIconic");

// True when another launcher of this logon session holds the mutex. The
// handle is never closed: the mutex lives until this process exits. A
// failure to create it for any other reason starts the interface anyway.
bool anotherInstanceRuns() {
  auto create = createMutex.get();
  if (create == nullptr) return false;
  const std::wstring name(kMutexName);
  create(nullptr, FALSE, name.c_str());
  const DWORD err = GetLastError();
  // Access denied: the mutex exists, made by a launcher that ran elevated,
  // and this one may not open it. It runs all the same.
  return err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED;
}

// The executable of the process that owns the window; empty when unknown.
std::wstring ownerImage(HWND window) {
  auto owner = windowProcess.get();
  if (owner == nullptr) return {};
  DWORD pid = 0;
  owner(window, &pid);
  WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  wchar_t path[32768];
  DWORD size = DWORD(std::size(path));
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
  return std::wstring(path, size);
}

// Every top-level window titled exactly "Orlinq", with its owner's executable.
std::vector<TitledWindow> titledWindows() {
  std::vector<TitledWindow> found;
  auto each = enumWindows.get();
  if (each == nullptr || getWindowText.get() == nullptr) return found;
  each(
      [](HWND window, LPARAM param) -> BOOL {
        wchar_t title[64];
        int n = getWindowText.get()(window, title, int(std::size(title)));
        if (n > 0 && std::wstring_view(title, size_t(n)) == kWindowTitle) {
          auto* list = reinterpret_cast<std::vector<TitledWindow>*>(param);
          list->push_back({reinterpret_cast<std::uintptr_t>(window), ownerImage(window)});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Shows the running interface's window (restoring it only when it is
// minimised, so a maximised window stays maximised) and brings it to the
// front. The interface may still be opening it; then nothing happens.
void raiseRunningWindow() {
  std::optional<std::wstring> self = ownExecutablePath();
  std::optional<std::uintptr_t> chosen;
  if (self) chosen = chooseWindow(titledWindows(), javaStart(*self).application);
  HWND window = nullptr;
  if (chosen) {
    window = reinterpret_cast<HWND>(*chosen);
  } else if (!self) {
    // Without our own path the runtime cannot be recognised: the first
    // window with the title, as before.
    if (auto find = findWindow.get()) window = find(nullptr, std::wstring(kWindowTitle).c_str());
  }
  if (window == nullptr) return;
  auto minimised = isIconic.get();
  if (auto show = showWindow.get())
    show(window, minimised != nullptr && minimised(window) ? SW_RESTORE : SW_SHOW);
  if (auto front = setForegroundWindow.get()) front(window);
}

// Starts the runtime with the null device as its standard streams and waits
// until it exits. Only those streams are handed down: the launcher's other
// inheritable handles stay out of the interface's process.
void startAndWait(const JavaStart& start) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  WinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return;

  // The handle list is a refinement: where the system refuses it, the
  // runtime still starts, with the ordinary inheritance.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  HANDLE inherited[] = {nul.get()};
  bool initialized = size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  bool listed = initialized &&
                UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul.get();
  info.StartupInfo.hStdOutput = nul.get();
  info.StartupInfo.hStdError = nul.get();
  info.lpAttributeList = listed ? attributes : nullptr;

  std::wstring commandLine = start.commandLine;  // CreateProcessW may write to it
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(start.application.c_str(), commandLine.data(), nullptr, nullptr,
                                TRUE, listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                                start.workingDir.c_str(), &info.StartupInfo, &process);
  if (initialized) DeleteProcThreadAttributeList(attributes);
  if (!started) return;
  WinHandle thread(process.hThread), child(process.hProcess);
  WaitForSingleObject(child.get(), INFINITE);
}

void launch() {
  if (anotherInstanceRuns()) {
    raiseRunningWindow();
    return;
  }
  std::optional<std::wstring> self = ownExecutablePath();
  if (!self) return;
  startAndWait(javaStart(*self));
}

}  // namespace
}  // namespace orlinq::launcher

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  orlinq::launcher::launch();
  return 0;
}
