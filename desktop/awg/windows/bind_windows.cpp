#include "awg/windows/bind_windows.h"

#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "awg/socket_address.h"
#include "common/win_error.h"
#include "common/winsock.h"

namespace orlinq::awg {
namespace {

Error wsaError(std::string_view what) {
  return winError(static_cast<uint32_t>(WSAGetLastError())).wrap(what);
}

}  // namespace

WindowsBind::WindowsBind() { started_ = startWinsock() == 0; }

WindowsBind::~WindowsBind() { close(); }

Status WindowsBind::open(std::uint16_t port) {
  std::unique_lock lock(io_);
  if (sock_ != INVALID_SOCKET) return Error("socket already open");
  v6_ = true;
  SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    v6_ = false;
    s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  }
  if (s == INVALID_SOCKET) return wsaError("create UDP socket");
  DWORD zero = 0;
  int big = 8 << 20;
  if (v6_) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&big), sizeof big);
  // An ICMP port-unreachable must not make later receives on this socket fail.
  DWORD off = FALSE, returned = 0;
  WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  sockaddr_storage ss{};
  int len;
  if (v6_) {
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    Error e = wsaError("bind UDP port " + std::to_string(port));
    ::closesocket(s);
    return e;
  }
  len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = fromSockaddr(ss).port;
  sock_ = s;
  return {};
}

Result<std::size_t> WindowsBind::receive(std::span<Datagram> batch) {
  std::shared_lock lock(io_);
  for (;;) {
    const SOCKET s = sock_;
    if (s == INVALID_SOCKET) return Error("socket closed");
    sockaddr_storage from{};
    int fromLen = sizeof from;
    int n = ::recvfrom(s, reinterpret_cast<char*>(batch[0].data), int(batch[0].capacity), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      batch[0].size = std::size_t(n);
      batch[0].endpoint = fromSockaddr(from);
      return std::size_t(1);
    }
    const int e = WSAGetLastError();
    if (e == WSAEMSGSIZE || e == WSAECONNRESET) continue;
    return wsaError("receive");
  }
}

Status WindowsBind::send(std::span<const Datagram> batch) {
  std::shared_lock lock(io_);
  const SOCKET s = sock_;
  if (s == INVALID_SOCKET) return Error("socket closed");
  for (const auto& d : batch) {
    sockaddr_storage to;
    int toLen = int(toSockaddr(d.endpoint, v6_, to));
    // A datagram that cannot go is dropped; the rest still go.
    ::sendto(s, reinterpret_cast<const char*>(d.data), int(d.size), 0,
             reinterpret_cast<const sockaddr*>(&to), toLen);
  }
  return {};
}

void WindowsBind::close() {
  // Closing the socket wakes a blocked recvfrom; then wait for it to leave.
  const SOCKET s = sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) ::closesocket(s);
  std::unique_lock lock(io_);
  port_ = 0;
}

}  // namespace orlinq::awg
