// The service run loop: prepares the data folder, serves the control socket
// in it, and answers the controls of the service manager until a stop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/local_socket.h"
#include "helper/host/chan.h"
#include "helper/host/scm_types.h"
#include "helper/control_server.h"
#include "helper/service.h"

namespace orlinq {

// What the run loop needs from the host besides the socket itself.
struct RunLoopHost {
  std::function<std::string()> dataDir;
  std::function<Status(const std::string&)> lockFolder;
  std::function<void(const std::string&)> removeFile;
  // Sets the socket file's own rights once it is bound; none where the
  // folder's rights are enough.
  std::function<Status(const std::string&)> lockSocket;
  // Called once the data folder is locked: where the service's log file
  // goes, if it keeps one.
  std::function<void(const std::string&)> folderReady;
};

// The host of this platform: dataDir() from the environment, the platform's
// lockFolder, and file removal through the system adapters.
RunLoopHost systemRunLoopHost();

// Pending reports carry a wait hint and a rising checkpoint, so the manager
// sees progress rather than a service that hangs: first when the run
// starts, again once the data folder is ready; on a stop, first when it is
// received, again once the tunnel is down. Stopping may wait for a command
// in progress (an "up" bringing a tunnel up), hence the longer hint.
inline constexpr uint32_t kStartWaitHintMs = 10000;
inline constexpr uint32_t kStopWaitHintMs = 30000;
inline constexpr StatusReport kStartPendingReport{svc::kStartPending, 0, 1, kStartWaitHintMs};
inline constexpr StatusReport kFolderReadyReport{svc::kStartPending, 0, 2, kStartWaitHintMs};
// The tunnel comes down on the pre-shutdown control, which gives the time
// set at registration; systems without it send the plain shutdown, with
// its few seconds.
inline constexpr StatusReport kRunningReport{
    svc::kRunning, svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptPreshutdown, 0, 0};
inline constexpr StatusReport kStopPendingReport{svc::kStopPending, 0, 1, kStopWaitHintMs};
inline constexpr StatusReport kTunnelDownReport{svc::kStopPending, 0, 2, kStopWaitHintMs};

class RunLoop {
 public:
  RunLoop(RunLoopHost host, Engines engines);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs one life of the service: (false, 0) after a stop or shutdown,
  // (true, 1) when the data folder or the socket could not be prepared.
  ExitPair run(const std::vector<std::string>& args, Chan<ControlRequest>& requests,
                   Chan<StatusReport>& statuses);

 private:
  RunLoopHost host_;
  Engines engines_;
  // The record and the listener stay with this object after run() has
  // returned: connections accepted before the stop still use the record
  // until the process ends.
  std::unique_ptr<Service> record_;
  std::unique_ptr<ControlServer> server_;  // destroyed before the record it serves
  std::unique_ptr<LocalListener> listener_;
};

}  // namespace orlinq
