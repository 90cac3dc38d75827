#include "helper/host/service_adapter.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace orlinq {
namespace {

// What the control handler, the run loop's task and the adapter share. It
// is reference-counted because the run loop's task may outlive the adapter
// when the manager refuses a status report.
struct Shared {
  Chan<ControlRequest> requests;
  Chan<StatusReport> statuses;
  std::mutex mu;
  StatusReport last;              // guarded by mu: the status reported last
  ExitPair exit{true, 0};         // guarded by mu: the run loop's result
};

}  // namespace

void runServiceMain(ScmPort& scm, const std::vector<std::string>& args, ExecuteFn execute,
                    const std::string& name) {
  auto sh = std::make_shared<Shared>();
  bool registered = scm.registerHandler(
      name, [sh](uint32_t control, uint32_t eventType, uintptr_t eventData,
                         uintptr_t context) -> uint32_t {
        ControlRequest req{control, eventType, eventData, {}, context};
        {
          std::lock_guard lock(sh->mu);
          req.current = sh->last;
        }
        sh->requests.send(req);
        return 0;  // NO_ERROR to every control
      });
  if (!registered) return;

  std::thread task([sh, args, execute = std::move(execute)] {
    ExitPair exit = execute(args, sh->requests, sh->statuses);
    {
      std::lock_guard lock(sh->mu);
      sh->exit = exit;
    }
    sh->statuses.close();
  });

  // Until the run loop returns, the exit pair is (set, 0): codes 0 and 0.
  while (std::optional<StatusReport> report = sh->statuses.recv()) {
    // Recorded as it is handed over, so a control that the manager sends in
    // answer to this report already carries it.
    {
      std::lock_guard lock(sh->mu);
      sh->last = *report;
    }
    Status out = scm.setStatus(withExitCodes(*report, {true, 0}));
    if (!out) {
      // The manager no longer listens: stop waiting for the run loop.
      task.detach();
      const uint32_t code = out.error().code() != 0 ? uint32_t(out.error().code()) : svc::kErrorExceptionInService;
      (void)scm.setStatus(withExitCodes({svc::kStopped, 0, 0, 0}, {true, code}));
      return;
    }
  }
  task.join();
  ExitPair exit;
  {
    std::lock_guard lock(sh->mu);
    exit = sh->exit;
  }
  (void)scm.setStatus(withExitCodes({svc::kStopped, 0, 0, 0}, exit));
}

}  // namespace orlinq
