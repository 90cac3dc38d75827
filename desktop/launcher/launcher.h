// What the launcher starts: the desktop interface on the Java runtime that
// ships in the launcher's own folder. Portable, so that the exact command
// line is checked on Linux too.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace orlinq::launcher
