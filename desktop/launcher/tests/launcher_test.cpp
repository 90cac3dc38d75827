#include "launcher/launcher.h"

#include <gtest/gtest.h>

namespace orlinq::launcher {
namespace {

TEST(JavaStart, RunsTheBundledRuntimeWithTheSevenArguments) {
  struct Case {
    const wchar_t* exe;
    const wchar_t* folder;
    const wchar_t* commandLine;
  };
  const Case cases[] = {
      {L"C:\\Orlinq\\launcher.exe", L"C:\\Orlinq",
       L"C:\\Orlinq\\runtime\\bin\\javaw.exe -Xmx256m -Xss512k -XX:+UseSerialGC "
       L"--enable-native-access=ALL-UNNAMED -cp C:\\Orlinq\\lib\\* com.orlinq.app.ui.MainKt"},
      // Blanks in the folder: the runtime path and the class path are quoted.
      {L"C:\\Program Files\\Orlinq\\launcher.exe", L"C:\\Program Files\\Orlinq",
       L"\"C:\\Program Files\\Orlinq\\runtime\\bin\\javaw.exe\" -Xmx256m -Xss512k "
       L"-XX:+UseSerialGC --enable-native-access=ALL-UNNAMED "
       L"-cp \"C:\\Program Files\\Orlinq\\lib\\*\" com.orlinq.app.ui.MainKt"},
      // A launcher at the top of a drive; a path in the other separator.
      {L"D:\\launcher.exe", L"D:\\",
       L"D:\\runtime\\bin\\javaw.exe -Xmx256m -Xss512k -XX:+UseSerialGC "
       L"--enable-native-access=ALL-UNNAMED -cp D:\\lib\\* com.orlinq.app.ui.MainKt"},
      {L"C:/Users/Ann Lee/Orlinq/launcher.exe", L"C:\\Users\\Ann Lee\\Orlinq",
       L"\"C:\\Users\\Ann Lee\\Orlinq\\runtime\\bin\\javaw.exe\" -Xmx256m -Xss512k "
       L"-XX:+UseSerialGC --enable-native-access=ALL-UNNAMED "
       L"-cp \"C:\\Users\\Ann Lee\\Orlinq\\lib\\*\" com.orlinq.app.ui.MainKt"},
  };
  for (const Case& c : cases) {
    JavaStart start = javaStart(c.exe);
    EXPECT_EQ(start.workingDir, c.folder);
    EXPECT_EQ(start.application, std::wstring(c.folder) +
                                     (std::wstring(c.folder).back() == L'\\' ? L"" : L"\\") +
                                     L"runtime\\bin\\javaw.exe");
    EXPECT_EQ(start.commandLine, c.commandLine);
  }
}

TEST(ChooseWindow, PrefersTheWindowOfOurRuntime) {
  const std::wstring runtime = L"C:\\Program Files\\Orlinq\\runtime\\bin\\javaw.exe";
  const TitledWindow explorer{1, L"C:\\Windows\\explorer.exe"};
  const TitledWindow ours{2, runtime};
  const TitledWindow oursOtherCase{3, L"c:\\program files\\orlinq\\RUNTIME\\bin\\javaw.exe"};
  const TitledWindow unknown{4, L""};
  const TitledWindow otherJava{5, L"C:\\Java\\bin\\javaw.exe"};
  struct Case {
    const char* what;
    std::vector<TitledWindow> windows;
    std::optional<std::uintptr_t> chosen;
  };
  const Case cases[] = {
      {"ours after an Explorer window", {explorer, ours}, 2},
      {"ours before an Explorer window", {ours, explorer}, 2},
      {"letter case of the path", {explorer, oursOtherCase}, 3},
      {"ours before one that cannot be read", {unknown, ours}, 2},
      {"only one that cannot be read", {explorer, unknown}, 4},
      {"only other programs", {explorer, otherJava}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseWindow(c.windows, runtime), c.chosen) << c.what;
}

}  // namespace
}  // namespace orlinq::launcher
