// What the launcher starts: the desktop interface on the Java runtime that
// ships in the launcher's own folder. Portable, so that the exact command
// line is checked on Linux too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinq::launcher {

// One mutex per logon session keeps the interface to one instance.
inline constexpr std::wstring_view kMutexName = L"Local\\Orlinq";
// The title of the interface's main window, raised by a second start.
inline constexpr std::wstring_view kWindowTitle = L"Orlinq";

struct JavaStart {
  std::wstring application;  // the runtime's full path, started by that path alone
  std::wstring commandLine;  // the runtime's path and its seven arguments, quoted
  std::wstring workingDir;   // the launcher's folder
};

// The start of the interface for a launcher whose executable is `exePath`.
JavaStart javaStart(std::wstring_view exePath);

// A top-level window titled kWindowTitle and the executable of the process
// that owns it (empty when it could not be read).
struct TitledWindow {
  std::uintptr_t window = 0;
  std::wstring image;
};

// Which of the windows titled "Orlinq" is the running interface's: the first
// owned by a process running `runtime` (paths compared without regard to
// ASCII letter case); else the first whose owner could not be read (an
// interface started elevated, say). A window of any other program with that
// title (Explorer showing a folder named "Orlinq") is never chosen.
std::optional<std::uintptr_t> chooseWindow(const std::vector<TitledWindow>& windows,
                                           std::wstring_view runtime);

}  // namespace orlinq::launcher
