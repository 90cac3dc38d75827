#include "helper/host/linux/foreground.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace orlinq {

int runForeground(RunLoopHost host, Engines engines) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the waiting thread below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // These live until the process ends: the waiting thread and connections
  // accepted before the stop may still use them while the process exits.
  static auto* requests = new Chan<ControlRequest>;
  static auto* statuses = new Chan<StatusReport>;
  static auto* runLoop = new RunLoop(std::move(host), std::move(engines));

  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    requests->send(ControlRequest{svc::kControlStop, 0, 0, {}, 0});
  }).detach();

  ExitPair exit = runLoop->run({}, *requests, *statuses);
  return exit.code == 0 ? 0 : 1;
}

}  // namespace orlinq
