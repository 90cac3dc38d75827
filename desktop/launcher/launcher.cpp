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

}  // namespace orlinq::launcher
