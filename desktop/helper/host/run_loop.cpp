#include "helper/host/run_loop.h"

#include <thread>
#include <utility>

#include "common/log.h"
#include "helper/host/paths.h"

namespace orlinq {

RunLoop::RunLoop(RunLoopHost host, Engines engines)
    : host_(std::move(host)), engines_(std::move(engines)) {}

RunLoop::~RunLoop() = default;

ExitPair RunLoop::run(const std::vector<std::string>& /*args*/,
                                 Chan<ControlRequest>& requests,
                                 Chan<StatusReport>& statuses) {
  statuses.send(kStartPendingReport);

  const std::string dir = host_.dataDir();
  if (Status st = host_.lockFolder(dir); !st) {
    log::line(st.error().text());
    return {true, 1};
  }
  if (host_.folderReady) host_.folderReady(dir);
  // What an earlier process left on the host goes before any connection.
  if (engines_.recover) engines_.recover(dir);
  statuses.send(kFolderReadyReport);

  // A socket file left by an earlier run would make listening fail.
  const std::string sockPath = joinPath(dir, "helper.sock");
  host_.removeFile(sockPath);
  auto listener = LocalListener::listen(sockPath);
  if (!listener) {
    log::line(listener.error().text());
    return {true, 1};
  }
  listener_ = std::move(*listener);
  if (host_.lockSocket) {
    if (Status st = host_.lockSocket(sockPath); !st) {
      log::line(st.error().text());
      (void)listener_->close();
      return {true, 1};
    }
  }

  record_ = std::make_unique<Service>(engines_);
  // The socket's access rights are the only gate, so every connection is served.
  server_ = std::make_unique<ControlServer>(*record_, nullptr);
  std::thread acceptLoop([this] { server_->accept(*listener_); });

  statuses.send(kRunningReport);

  // A closed queue (no manager left to send controls) ends the run like a stop.
  while (std::optional<ControlRequest> req = requests.recv()) {
    if (req->code == svc::kControlStop || req->code == svc::kControlShutdown ||
        req->code == svc::kControlPreshutdown)
      break;
    if (req->code == svc::kControlInterrogate) statuses.send(req->current);
    // Every other control changes nothing.
  }

  statuses.send(kStopPendingReport);
  // Waits for a command in progress, then closes the tunnel it left.
  record_->stop();
  statuses.send(kTunnelDownReport);
  (void)listener_->close();  // removes the socket file and ends the accept loop
  // Connections already open go on with the record until the process ends.
  acceptLoop.join();
  return {false, 0};
}

}  // namespace orlinq
