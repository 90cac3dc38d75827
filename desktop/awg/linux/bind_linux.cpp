#include "awg/linux/bind_linux.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "awg/device_core.h"
#include "awg/socket_address.h"

namespace orlinq::awg {
namespace {

Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

int openSocket(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int zero = 0, big = 8 << 20;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // Larger buffers keep bursts from being dropped; FORCE works for root only.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    if (::setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big) < 0)
      ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &big, sizeof big);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

LinuxBind::~LinuxBind() { close(); }

Status LinuxBind::open(std::uint16_t port) {
  std::unique_lock lock(io_);
  if (fd_ >= 0) return Error("socket already open");
  v6_ = true;
  int fd = openSocket(AF_INET6, port);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    v6_ = false;
    fd = openSocket(AF_INET, port);
  }
  if (fd < 0) return sysError("bind UDP port " + std::to_string(port));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = sysError("eventfd");
    ::close(fd);
    return e;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  fd_ = fd;
  wake_ = wake;
  port_ = fromSockaddr(ss).port;
  return {};
}

Result<std::size_t> LinuxBind::receive(std::span<Datagram> batch) {
  std::shared_lock lock(io_);
  if (fd_ < 0) return Error("socket closed");
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage addrs[kBatch];
  const std::size_t n = std::min(batch.size(), kBatch);
  for (;;) {
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {batch[i].data, batch[i].capacity};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd_, msgs, unsigned(n), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        batch[i].size = msgs[i].msg_len;
        batch[i].endpoint = fromSockaddr(addrs[i]);
      }
      return std::size_t(got);
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) return sysError("receive");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysError("poll socket");
    if (fds[1].revents) return Error("socket closed");
  }
}

Status LinuxBind::send(std::span<const Datagram> batch) {
  std::shared_lock lock(io_);
  if (fd_ < 0) return Error("socket closed");
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage addrs[kBatch];
  std::size_t done = 0;
  while (done < batch.size()) {
    const std::size_t n = std::min(batch.size() - done, kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram& d = batch[done + i];
      iov[i] = {d.data, d.size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = toSockaddr(d.endpoint, v6_, addrs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd_, msgs, unsigned(n), 0);
    if (sent > 0) {
      done += std::size_t(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (fds[1].revents) return Error("socket closed");
      continue;
    }
    // This datagram cannot go (no route, unreachable...): skip it, keep the rest.
    ++done;
  }
  return {};
}

void LinuxBind::close() {
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  std::unique_lock lock(io_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
  port_ = 0;
}

void LinuxBind::setMark(std::uint32_t mark) {
  std::shared_lock lock(io_);
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace orlinq::awg
