#include "helper/engines/awg_system.h"

#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "awg/conn/linux/bind.h"
#include "net/linux/host_linux.h"
#include "tun/linux/device.h"

namespace orlinq {
namespace {

// Sets the interface administratively up.
Status linkUp(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error(std::string("socket: ") + std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  Status st;
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
    st = Error(std::string("read interface flags: ") + std::strerror(errno));
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) st = Error(std::string("set interface up: ") + std::strerror(errno));
  }
  ::close(sock);
  return st;
}

Result<std::unique_ptr<tun::Device>> createLinuxTun(const std::string& name, int mtu) {
  auto dev = tun::LinuxTun::create(name, mtu);
  if (!dev) return dev.error();
  if (auto up = linkUp(name); !up) {
    (*dev)->close();
    return up.error();
  }
  return std::unique_ptr<tun::Device>(std::move(*dev));
}

}  // namespace

AwgDeps systemAwgDeps() {
  AwgDeps deps;
  deps.createTun = createLinuxTun;
  deps.createBind = [] { return std::unique_ptr<awg::Bind>(new awg::LinuxBind()); };
  deps.host = std::make_shared<net::LinuxHost>();
  return deps;
}

}  // namespace orlinq
