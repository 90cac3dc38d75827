#include "net/linux/route_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace orlinq::net {
namespace {

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<RouteMonitor>> RouteMonitor::start(std::function<void()> onChange) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (sock < 0) return sysError("netlink socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = sysError("netlink bind");
    ::close(sock);
    return e;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = sysError("eventfd");
    ::close(sock);
    return e;
  }
  return std::unique_ptr<RouteMonitor>(new RouteMonitor(sock, wake, std::move(onChange)));
}

RouteMonitor::RouteMonitor(int sock, int wake, std::function<void()> onChange)
    : sock_(sock), wake_(wake), onChange_(std::move(onChange)), thread_([this] { run(); }) {}

RouteMonitor::~RouteMonitor() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(sock_);
  ::close(wake_);
}

void RouteMonitor::run() {
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // Read the whole batch, then report it once.
    bool changed = false;
    for (;;) {
      ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {  // notices were lost: the state may have changed
        changed = true;
        continue;
      }
      break;
    }
    if (changed) onChange_();
  }
}

}  // namespace orlinq::net
