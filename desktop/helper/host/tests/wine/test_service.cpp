// A service for the Wine tests: the real dispatcher, control handler and
// service adapter over a scripted run loop, so a test can watch what the
// service manager sees. Start arguments: the mode ("run" or "fail") and a
// file that records the parent process as the helper's check sees it, then
// each control the run loop receives. The name of the
// service is the first command-line argument.
//
// In "run" mode the run loop waits on the event "Global\OrlinqAdapterTestGo"
// after start pending and after stop pending, so the test can observe each.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <string>

#include "helper/host/service_adapter.h"
#include "helper/host/windows/adapters.h"
#include "common/windows/text.h"

namespace {

using namespace orlinq;

// The service name: the first command-line argument, "OrlinqAdapterTest"
// without one. A test that needs a stand-in for the helper's own entry
// registers this program as "OrlinqHelper" with that argument.
std::string gName = "OrlinqAdapterTest";

void waitForGo() {
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\OrlinqAdapterTestGo");
  if (go == nullptr) return;
  WaitForSingleObject(go, 60000);
  CloseHandle(go);
}

void record(const std::string& file, const std::string& line) {
  FILE* f = _wfopen(widen(file).c_str(), L"a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// The parent's image name and session as the helper's own check reads them.
std::string parentLine() {
  std::unique_ptr<ProcessTable> table = makeWinProcessTable();
  Result<uint32_t> parent = table->parentPid();
  Result<std::vector<ProcessEntry>> list = table->processes();
  if (!parent || !list) return "parent unknown";
  for (const ProcessEntry& p : *list) {
    if (p.pid != *parent) continue;
    Result<uint32_t> session = table->sessionOf(p.pid);
    return "parent " + p.image + " session " + (session ? std::to_string(*session) : "unknown");
  }
  return "parent not listed";
}

ExitPair script(const std::vector<std::string>& args, Chan<ControlRequest>& requests,
                Chan<StatusReport>& statuses) {
  const std::string mode = args.size() > 1 ? args[1] : "run";
  const std::string trace = args.size() > 2 ? args[2] : "";
  statuses.send({svc::kStartPending, 0, 0, 0});
  if (mode == "fail") return {true, 1};
  record(trace, parentLine());
  waitForGo();
  statuses.send({svc::kRunning, svc::kAcceptStop | svc::kAcceptShutdown, 0, 0});
  while (auto req = requests.recv()) {
    record(trace, std::to_string(req->code) + " " + std::to_string(req->current.state) + " " +
                      std::to_string(req->current.accepts));
    if (req->code == svc::kControlInterrogate) statuses.send(req->current);
    if (req->code == svc::kControlStop || req->code == svc::kControlShutdown) {
      statuses.send({svc::kStopPending, 0, 0, 0});
      waitForGo();
      return {false, 0};
    }
  }
  return {false, 0};
}

}  // namespace

int main() {
  _setmode(_fileno(stderr), _O_BINARY);  // line feeds only, as helper.exe writes them
  std::vector<std::string> cmd = commandArguments();
  if (!cmd.empty()) gName = cmd[0];
  Status st = dispatchService(
      [](const std::vector<std::string>& args) {
        static ScmPort* scm = makeWinScmPort().release();
        runServiceMain(*scm, args, script, gName);
      },
      gName);
  if (st) return 0;
  std::fprintf(stderr, "%s\n", st.error().text().c_str());
  return 1;
}
