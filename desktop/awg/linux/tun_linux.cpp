#include "awg/linux/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace orlinq::awg {
namespace {

Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error e = sysError("create TUN interface");
    ::close(fd);
    return e;
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifr.ifr_mtu = mtu;
  if (sock < 0 || ::ioctl(sock, SIOCSIFMTU, &ifr) < 0) {
    Error e = sysError("set MTU");
    if (sock >= 0) ::close(sock);
    ::close(fd);
    return e;
  }
  ::close(sock);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = sysError("eventfd");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, ifr.ifr_name, mtu));
}

LinuxTun::~LinuxTun() {
  close();
  ::close(wake_);
}

Result<std::size_t> LinuxTun::read(std::span<Packet> packets) {
  std::shared_lock lock(io_);
  std::size_t got = 0;
  while (got < packets.size()) {
    if (closed_) return Error("TUN device closed");
    ssize_t n = ::read(fd_, packets[got].data, packets[got].capacity);
    if (n > 0) {
      packets[got++].size = std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysError("read TUN");
    if (got > 0) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysError("poll TUN");
  }
  return got;
}

Status LinuxTun::write(std::span<const Packet> packets) {
  std::shared_lock lock(io_);
  if (closed_) return Error("TUN device closed");
  for (const auto& p : packets) {
    ssize_t n;
    do n = ::write(fd_, p.data, p.size);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EBADF) return sysError("write TUN");
  }
  return {};
}

void LinuxTun::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  std::unique_lock lock(io_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orlinq::awg
