// launcher.exe: keeps the desktop interface to one instance per logon
// session. A second start brings the running window to the front; otherwise
// the interface is started on the bundled Java runtime and the launcher
// lives as long as it does. It never shows a message and always exits 0.
#include <windows.h>

#include <optional>
#include <string>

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

// True when another launcher of this logon session holds the mutex. The
// handle is never closed: the mutex lives until this process exits. A
// failure to create it for any other reason starts the interface anyway.
bool anotherInstanceRuns() {
  auto create = createMutex.get();
  if (create == nullptr) return false;
  const std::wstring name(kMutexName);
  create(nullptr, FALSE, name.c_str());
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

// Restores the running interface's window and brings it to the front. The
// interface may still be opening it; then nothing happens.
void raiseRunningWindow() {
  auto find = findWindow.get();
  if (find == nullptr) return;
  const std::wstring title(kWindowTitle);
  HWND window = find(nullptr, title.c_str());
  if (window == nullptr) return;
  if (auto show = showWindow.get()) show(window, SW_RESTORE);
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
