// Windows adapters: file system, running a tool, messages, paths.
#include <windows.h>

#include <cstdlib>
#include <shellapi.h>

#include "helper/host/folder.h"
#include "helper/host/paths.h"
#include "helper/host/run_loop.h"
#include "helper/host/system_ports.h"
#include "helper/host/windows/adapters.h"
#include "helper/host/windows/remove_tree.h"
#include "common/log.h"
#include "common/log_file.h"
#include "common/windows/handle.h"
#include "common/windows/self.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {


bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class WinFileSystem : public FileSystem {
 public:
  // Parents first, each with CreateDirectoryW and no security attributes,
  // so the folder gets the default security of its place.
  Status createDirs(const std::string& path) override {
    if (isDirectory(path)) return {};
    size_t cut = path.find_last_of("\\/");
    if (cut != std::string::npos && cut > 0 && path[cut - 1] != ':' &&
        path[cut - 1] != '\\') {
      if (Status st = createDirs(path.substr(0, cut)); !st) return st;
    }
    const std::wstring wpath = widen(path);
    if (CreateDirectoryW(wpath.c_str(), nullptr)) return {};
    const DWORD err = GetLastError();  // before anything else runs
    if (err == ERROR_ALREADY_EXISTS && isDirectory(path)) return {};
    return winError(err).wrap("mkdir " + path);
  }
  Status setMode(const std::string&, unsigned) override { return {}; }
  void removeFile(const std::string& path) override { DeleteFileW(widen(path).c_str()); }
  // Never through a junction or other link inside the folder.
  void removeAll(const std::string& path) override { removeTreeNoFollow(widen(path)); }
};

class WinToolRunner : public ToolRunner {
 public:
  Result<std::string> systemDirectory() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buf, UINT(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return lastWinError();
    return narrow(std::wstring_view(buf, n));
  }

  // Standard output and standard error share one pipe, so the captured text
  // keeps the order in which the tool wrote it.
  ToolRun run(const std::string& exe, const std::vector<std::string>& args) override {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {};
    WinHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring cmd = widen(commandLine(argv));
    std::wstring app = widen(exe);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = writer.get();
    si.hStdError = writer.get();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
      return {};
    WinHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();  // the pipe ends when the tool's copies close

    ToolRun result;
    result.started = true;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buf, sizeof buf, &got, nullptr) && got > 0)
      result.output.append(buf, got);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    result.exitCode = int(code);
    return result;
  }
};

}  // namespace

std::unique_ptr<FileSystem> makeSystemFileSystem() { return std::make_unique<WinFileSystem>(); }
std::unique_ptr<ToolRunner> makeSystemToolRunner() { return std::make_unique<WinToolRunner>(); }

std::string dataDir() {
  const wchar_t* v = _wgetenv(L"ProgramData");
  return dataDirFor(v ? std::optional<std::string>(narrow(v)) : std::nullopt);
}

RunLoopHost systemRunLoopHost() {
  std::shared_ptr<FileSystem> fs = makeSystemFileSystem();
  std::shared_ptr<FolderPort> folder = makeSystemFolderPort();
  return {
      [] { return dataDir(); },
      [fs, folder](const std::string& dir) { return lockFolderWindows(*fs, *folder, dir); },
      [fs](const std::string& path) { fs->removeFile(path); },
      lockSocketFile,
      // A service has no standard error: its lines also go to a file in
      // the folder, once the folder is known to be the service's own.
      [](const std::string& dir) {
        if (Status st = enableLogFile(joinPath(dir, "helper.log")); !st) log::line(st.error().text());
      },
  };
}

Result<std::string> executablePath() {
  std::optional<std::wstring> path = ownExecutablePath();
  if (!path) return lastWinError();
  return narrow(*path);
}

std::vector<std::string> commandArguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace orlinq
