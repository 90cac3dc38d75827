// helper on Windows: the service when the service manager starts it,
// otherwise "install" or "uninstall" from a command line.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "helper/engines/engines.h"
#include "helper/host/entry.h"
#include "helper/host/paths.h"
#include "helper/host/registration.h"
#include "helper/host/run_loop.h"
#include "helper/host/service_adapter.h"
#include "helper/host/windows/adapters.h"

namespace {

using namespace orlinq;

// The service main function. The run loop object is never freed: when the
// manager refuses a status report the adapter returns while the run loop may
// still be running, and connections may use its record until the process ends.
void serviceMain(const std::vector<std::string>& args) {
  static ScmPort* scm = makeWinScmPort().release();
  static RunLoop* runLoop = new RunLoop(systemRunLoopHost(), defaultEngines());
  runServiceMain(*scm, args, [](const std::vector<std::string>& a, Chan<ControlRequest>& requests,
                                Chan<StatusReport>& statuses) {
    return runLoop->run(a, requests, statuses);
  });
}

}  // namespace

int main() {
  // Libraries loaded by name from here on come from System32 only, never
  // from the program's folder or the working directory; wintun.dll is
  // loaded with its own search flags (the program's folder, which install
  // makes sure only administrators can change).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Lines on standard error end in a single line feed, as on Linux, rather
  // than the C runtime's text-mode carriage return and line feed.
  _setmode(_fileno(stderr), _O_BINARY);
  std::unique_ptr<FileSystem> fs = makeSystemFileSystem();
  std::unique_ptr<ServiceManager> scm = makeWinServiceManager();
  std::unique_ptr<ProcessTable> processes = makeWinProcessTable();
  RegistrationHost host{executablePath, [](uint32_t ms) { Sleep(ms); },
                        [] { return dataDir(); }, fs.get(), folderGuard};
  Commands commands{
      [&] { return runAsService(*processes, [] { return dispatchService(serviceMain); }); },
      [&] { return install(*scm, host); },
      [&] { return uninstall(*scm, host); },
  };
  return finish(runCommandLine(commandArguments(), commands));
}
