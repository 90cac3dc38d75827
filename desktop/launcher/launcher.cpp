#include "launcher/launcher.h"

#include <vector>

#include "common/paths.h"

namespace orlinq::launcher {

JavaStart javaStart(std::wstring_view exePath) {
  constexpr PathStyle style = PathStyle::windows;
  JavaStart start;
  start.workingDir = parentPath(exePath, style);
  start.application = joinPath(start.workingDir, L"runtime\\bin\\javaw.exe", style);
  std::wstring classPath = joinPath(joinPath(start.workingDir, L"lib", style), L"*", style);
  start.commandLine = commandLine(std::vector<std::wstring>{
      start.application,
      L"-Xmx256m",
      L"-Xss512k",
      L"-XX:+UseSerialGC",
      L"--enable-native-access=ALL-UNNAMED",
      L"-cp",
      classPath,
      L"com.orlinq.app.ui.MainKt",
  });
  return start;
}

namespace {

bool sameNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::uintptr_t> chooseWindow(const std::vector<TitledWindow>& windows,
                                           std::wstring_view runtime) {
  for (const TitledWindow& w : windows)
    if (sameNoCase(w.image, runtime)) return w.window;
  for (const TitledWindow& w : windows)
    if (w.image.empty()) return w.window;
  return std::nullopt;
}

}  // namespace orlinq::launcher
