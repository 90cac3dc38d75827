// proxy-datapath [--tcp-relays N] CONFIG [IFACE]: the engine's data path in
// the foreground over a new TUN interface named by the document's TUN
// inbound, for tests and benchmarks. It leaves addresses and routes to the
// caller; with IFACE, every outgoing socket is bound to that interface so
// that it does not re-enter the TUN. --tcp-relays raises the cap on TCP
// relays (in total and from one host address) for a benchmark that holds
// more connections than a desktop does. Prints "ready" once packets flow;
// SIGINT or SIGTERM stops it and removes the interface.
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tun/linux/device.h"
#include "common/log.h"
#include "proxy/datapath/data_path.h"
#include "proxy/proxy.h"

using namespace orlinq;
using namespace orlinq::proxy;

int main(int argc, char** argv) {
  const char* self = argv[0];
  Limits limits;
  if (argc > 2 && std::string(argv[1]) == "--tcp-relays") {
    const long n = std::strtol(argv[2], nullptr, 10);
    if (n <= 0) {
      std::fprintf(stderr, "--tcp-relays: not a positive number: %s\n", argv[2]);
      return 2;
    }
    limits.tcpRelays = limits.tcpRelaysPerSource = size_t(n);
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s [--tcp-relays N] CONFIG [IFACE]\n", self);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    log::line(std::string("ERROR: cannot read ") + argv[1]);
    return 1;
  }
  auto config = readConfig(text.str());
  if (!config) {
    log::line("ERROR: config: " + config.error().text());
    return 1;
  }
  auto plan = build(*config);
  if (!plan) {
    log::line("ERROR: config: " + plan.error().text());
    return 1;
  }
  if (!plan->tun) {
    log::line("ERROR: config: no tun inbound");
    return 1;
  }
  auto tun = tun::LinuxTun::create(plan->tun->name, int(plan->tun->mtu));
  if (!tun) {
    log::line("ERROR: " + tun.error().text());
    return 1;
  }
  SocketBinder bind;
  if (argc == 3) {
    std::string iface = argv[2];
    bind = [iface](NativeSocket s, const IPAddr&) -> Status {
      if (setsockopt(int(s), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) != 0)
        return Error("bind to " + iface + ": " + std::strerror(errno));
      return {};
    };
  }
  auto dp = DataPath::start(*plan, **tun, bind, limits);
  if (!dp) {
    log::line("ERROR: " + dp.error().text());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  dp->reset();
  tun->reset();
  std::printf("stopped\n");
  return 0;
}
