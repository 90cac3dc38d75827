// awg-device NAME: a userspace AmneziaWG interface NAME in the foreground,
// configured through /var/run/wireguard/NAME.sock (`wg set`, `wg show`, or the
// AmneziaWG keys written to the socket). SIGINT or SIGTERM removes the
// interface and the socket.
#include <signal.h>

#include <cstdio>
#include <string>

#include "awg/device.h"
#include "awg/conn/linux/bind.h"
#include "tun/linux/device.h"
#include "common/log.h"
#include "uapi_server.h"

using namespace orlinq;
using namespace orlinq::awg;

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  // The workers inherit this mask; only the main thread takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tun = tun::LinuxTun::create(name, 1420);
  if (!tun) {
    log::line("ERROR: create tunnel: " + tun.error().text());
    return 1;
  }
  Logger logger;
  logger.error = [](std::string_view m) { log::line("ERROR: awg: " + std::string(m)); };
  Device device(std::move(*tun), std::make_unique<LinuxBind>(), logger);
  if (auto s = device.up(); !s) {
    log::line("ERROR: bring up: " + s.error().text());
    return 1;
  }
  auto server = UapiServer::start("/var/run/wireguard/" + name + ".sock", device);
  if (!server) {
    log::line("ERROR: configuration socket: " + server.error().text());
    device.close();
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  device.close();
  return 0;
}
