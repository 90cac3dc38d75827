// launcher.exe under Wine, with a stand-in for the Java runtime that records
// how it was started and opens the interface's window. Needs a display (the
// test script runs the Windows tests on a virtual X server).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sddl.h>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "common/windows/handle.h"
#include "common/windows/self.h"
#include "common/windows/text.h"

namespace orlinq::launcher {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 30000;

fs::path buildDir() { return fs::path(*ownExecutablePath()).parent_path(); }

// Polls `done` every 50 ms for up to `ms` milliseconds.
bool waitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (done()) return true;
    Sleep(50);
  }
  return false;
}

HWND interfaceWindow() { return FindWindowW(nullptr, L"Orlinq"); }

// Wine opens windows only with a display; without one every test here would
// only time out.
bool windowsCanOpen() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe) DestroyWindow(probe);
  return probe != nullptr;
}

// One started program, killed at the end of the test if it still runs.
class Process {
 public:
  explicit Process(const fs::path& exe) : h_(start(exe)) {}
  ~Process() {
    if (h_.valid() && WaitForSingleObject(h_.get(), 0) == WAIT_TIMEOUT)
      TerminateProcess(h_.get(), 99);
  }

  bool started() const { return h_.valid(); }
  DWORD pid() const { return GetProcessId(h_.get()); }

  // The exit status, or nothing if it still runs after `ms` milliseconds.
  std::optional<DWORD> waitExit(DWORD ms = kWaitMs) const {
    if (WaitForSingleObject(h_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(h_.get(), &code);
    return code;
  }

 private:
  static HANDLE start(const fs::path& exe) {
    std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  WinHandle h_;
};

// One start of the stand-in as it recorded it.
struct Start {
  std::wstring commandLine;
  std::wstring workingDir;
  std::vector<std::string> stdTypes;  // GetFileType of stdin, stdout, stderr
};

class LauncherUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windowsCanOpen())
        << "no display: run the Windows tests on an X server, as scripts/test.sh does";
    record_ = temp_.path() / "starts.txt";
    SetEnvironmentVariableW(L"ORLINQ_STANDIN_RECORD", record_.wstring().c_str());
    SetEnvironmentVariableW(L"ORLINQ_STANDIN_DELAY_MS", nullptr);
  }

  void TearDown() override {
    // Close any interface window left by a failed test, so the next test
    // starts with none.
    waitFor([] {
      HWND w = interfaceWindow();
      if (w) PostMessageW(w, WM_CLOSE, 0, 0);
      return w == nullptr;
    }, 5000);
  }

  // A launcher folder: launcher.exe and, when asked, runtime\bin\javaw.exe.
  fs::path makeFolder(const std::wstring& name, bool withRuntime = true) {
    fs::path dir = temp_.path() / name;
    fs::create_directories(dir);
    fs::copy_file(buildDir() / "launcher.exe", dir / "launcher.exe");
    if (withRuntime) addRuntime(dir);
    return dir;
  }

  void addRuntime(const fs::path& dir) {
    fs::create_directories(dir / "runtime" / "bin");
    fs::copy_file(buildDir() / "orlinq_java_standin.exe", dir / "runtime" / "bin" / "javaw.exe");
  }

  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::ifstream in(record_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
      if (fields.size() != 5) continue;
      out.push_back({widen(fields[0]), widen(fields[1]), {fields[2], fields[3], fields[4]}});
    }
    return out;
  }

  // Closes the interface window and checks that the launcher then exits 0.
  void closeInterface(const Process& launcher) {
    HWND w = interfaceWindow();
    ASSERT_NE(w, nullptr);
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(launcher.waitExit(), 0u);
  }

  testutil::TempDir temp_;
  fs::path record_;
};

std::wstring quotedIfBlank(const std::wstring& s) {
  return s.find_first_of(L" \t") == std::wstring::npos ? s : L"\"" + s + L"\"";
}

TEST_F(LauncherUnderWine, StartsTheRuntimeWithTheExactCommandLine) {
  for (const wchar_t* name : {L"Orlinq", L"Orlinq app"}) {
    SCOPED_TRACE(narrow(name));
    std::error_code ec;
    fs::remove(record_, ec);
    fs::path dir = makeFolder(name);
    const std::wstring d = dir.wstring();

    Process launcher(dir / "launcher.exe");
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(waitFor([] { return interfaceWindow() != nullptr; }));

    std::vector<Start> s = starts();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].commandLine,
              quotedIfBlank(d + L"\\runtime\\bin\\javaw.exe") +
                  L" -Xmx256m -Xss512k -XX:+UseSerialGC --enable-native-access=ALL-UNNAMED -cp " +
                  quotedIfBlank(d + L"\\lib\\*") + L" com.orlinq.app.ui.MainKt");
    EXPECT_EQ(s[0].workingDir, d);
    // The null device is a character device; a launcher that passed on no
    // standard handles would leave the stand-in with none (unknown type).
    EXPECT_EQ(s[0].stdTypes, (std::vector<std::string>{"2", "2", "2"}));

    // The launcher lives as long as the interface; the stand-in's exit
    // status 7 does not become the launcher's.
    EXPECT_FALSE(launcher.waitExit(200).has_value());
    closeInterface(launcher);
  }
}

TEST_F(LauncherUnderWine, SecondStartRestoresTheWindowAndStartsNothing) {
  fs::path dir = makeFolder(L"Orlinq app");
  Process first(dir / "launcher.exe");
  HWND window = nullptr;
  ASSERT_TRUE(waitFor([&] {
    window = interfaceWindow();
    return window != nullptr && IsIconic(window);
  }));

  Process second(dir / "launcher.exe");
  EXPECT_EQ(second.waitExit(), 0u);
  EXPECT_FALSE(IsIconic(window));
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(first.waitExit(0).has_value());

  closeInterface(first);

  // With the interface gone, the next start starts a new one.
  Process third(dir / "launcher.exe");
  ASSERT_TRUE(waitFor([] { return interfaceWindow() != nullptr; }));
  EXPECT_EQ(starts().size(), 2u);
  closeInterface(third);
}

// Top-level windows titled "Orlinq", by the process that owns them.
std::vector<std::pair<HWND, DWORD>> titledWindows() {
  std::vector<std::pair<HWND, DWORD>> found;
  EnumWindows(
      [](HWND w, LPARAM param) -> BOOL {
        wchar_t title[16];
        if (GetWindowTextW(w, title, 16) > 0 && std::wstring(title) == L"Orlinq") {
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          reinterpret_cast<std::vector<std::pair<HWND, DWORD>>*>(param)->push_back({w, pid});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Another program's window with the same title (Explorer showing a folder
// named "Orlinq"), opened after the interface's and so above it: the second
// start restores the interface's window and leaves the other alone.
TEST_F(LauncherUnderWine, SecondStartPicksTheInterfacesWindowAmongTwoTitledOrlinq) {
  fs::path dir = makeFolder(L"Orlinq app");
  Process first(dir / "launcher.exe");
  ASSERT_TRUE(waitFor([] { return titledWindows().size() == 1; }));

  fs::create_directories(temp_.path() / "other");
  fs::copy_file(buildDir() / "orlinq_java_standin.exe", temp_.path() / "other" / "explorer.exe");
  SetEnvironmentVariableW(L"ORLINQ_STANDIN_RECORD", (temp_.path() / "other.txt").wstring().c_str());
  Process other(temp_.path() / "other" / "explorer.exe");
  SetEnvironmentVariableW(L"ORLINQ_STANDIN_RECORD", record_.wstring().c_str());
  ASSERT_TRUE(waitFor([] { return titledWindows().size() == 2; }));
  HWND ours = nullptr, decoy = nullptr;
  for (auto [w, pid] : titledWindows()) (pid == other.pid() ? decoy : ours) = w;
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(decoy, nullptr);
  ASSERT_TRUE(waitFor([&] { return IsIconic(ours) && IsIconic(decoy); }));

  Process second(dir / "launcher.exe");
  EXPECT_EQ(second.waitExit(), 0u);
  EXPECT_FALSE(IsIconic(ours)) << "the interface's window is restored";
  EXPECT_TRUE(IsIconic(decoy)) << "the other program's window is left alone";
  EXPECT_EQ(starts().size(), 1u);

  PostMessageW(decoy, WM_CLOSE, 0, 0);
  EXPECT_TRUE(other.waitExit().has_value());
  closeInterface(first);
}

// A mutex this launcher may not open (made by a launcher that ran
// elevated) means an instance runs: nothing is started.
TEST_F(LauncherUnderWine, AMutexThatCannotBeOpenedCountsAsRunning) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owner only, and no access granted to anyone by the DACL.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  WinHandle held(CreateMutexW(&sa, FALSE, L"Local\\Orlinq"));
  LocalFree(sd);
  ASSERT_TRUE(held.valid());
  {
    HANDLE again = CreateMutexW(nullptr, FALSE, L"Local\\Orlinq");
    const DWORD err = GetLastError();
    if (again) CloseHandle(again);
    if (again != nullptr || err != ERROR_ACCESS_DENIED)
      GTEST_SKIP() << "this system grants the mutex to everyone (error " << err << ")";
  }
  fs::path dir = makeFolder(L"Orlinq");
  Process launcher(dir / "launcher.exe");
  EXPECT_EQ(launcher.waitExit(), 0u);
  EXPECT_TRUE(starts().empty());
}

TEST_F(LauncherUnderWine, SecondStartWhileTheInterfaceIsStillOpening) {
  fs::path dir = makeFolder(L"Orlinq");
  SetEnvironmentVariableW(L"ORLINQ_STANDIN_DELAY_MS", L"4000");
  Process first(dir / "launcher.exe");
  ASSERT_TRUE(waitFor([&] { return starts().size() == 1; }));

  Process second(dir / "launcher.exe");
  EXPECT_EQ(second.waitExit(), 0u);
  EXPECT_EQ(starts().size(), 1u);

  ASSERT_TRUE(waitFor([] { return interfaceWindow() != nullptr; }));
  closeInterface(first);
}

TEST_F(LauncherUnderWine, MissingRuntimeExitsSilently) {
  fs::path dir = makeFolder(L"Orlinq", /*withRuntime=*/false);
  Process launcher(dir / "launcher.exe");
  EXPECT_EQ(launcher.waitExit(), 0u);
  EXPECT_TRUE(starts().empty());

  // The failed start released the mutex: once the runtime is there, the
  // next launcher starts it.
  addRuntime(dir);
  Process next(dir / "launcher.exe");
  ASSERT_TRUE(waitFor([] { return interfaceWindow() != nullptr; }));
  EXPECT_EQ(starts().size(), 1u);
  closeInterface(next);
}

}  // namespace
}  // namespace orlinq::launcher
