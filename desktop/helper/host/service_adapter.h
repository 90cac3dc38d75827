// The service adapter: sits between the Service Control Manager and the run
// loop. It hands each control to the run loop as a request, passes each
// status report the run loop posts on to the manager, in order, and reports
// SERVICE_STOPPED at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/host/chan.h"
#include "helper/host/scm_types.h"

namespace orlinq {

// The manager's side, as the adapter uses it (RegisterServiceCtrlHandlerExW
// and SetServiceStatus on Windows; fakes in tests).
class ScmPort {
 public:
  using Handler = std::function<uint32_t(uint32_t control, uint32_t eventType,
                                         uintptr_t eventData, uintptr_t context)>;
  virtual ~ScmPort() = default;
  // Registers the control handler for the named service; false on failure.
  virtual bool registerHandler(const std::string& name, Handler handler) = 0;
  // On failure the error's code is the call's Windows error (0 when it gave none).
  virtual Status setStatus(const ScmStatus& status) = 0;
};

using ExecuteFn = std::function<ExitPair(const std::vector<std::string>& args,
                                         Chan<ControlRequest>& requests,
                                         Chan<StatusReport>& statuses)>;

// The body of the service main function: runs execute on a task of its own
// and returns once SERVICE_STOPPED has been reported (or at once, reporting
// nothing, when the handler cannot be registered). The handler is registered
// under `name`, the helper's own service name unless a test service says
// otherwise.
void runServiceMain(ScmPort& scm, const std::vector<std::string>& args, ExecuteFn execute,
                    const std::string& name = kServiceName);

}  // namespace orlinq
