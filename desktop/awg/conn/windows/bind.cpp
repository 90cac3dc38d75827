#include "awg/conn/windows/bind.h"

#include <mutex>

#include "awg/conn/windows/socket_address.h"
#include "awg/conn/windows/udp_socket.h"
#include "common/windows/win_error.h"
#include "common/windows/winsock.h"

namespace orlinq::awg {

WindowsBind::WindowsBind() { started_ = startWinsock() == 0; }

WindowsBind::~WindowsBind() { close(); }

Status WindowsBind::open(std::uint16_t port) {
  std::unique_lock lock(io_);
  if (sock_ != INVALID_SOCKET) return Error("socket already open");
  auto u = openUdpSocket(port, WSA_FLAG_OVERLAPPED);
  if (!u) return u.error();
  v6_ = u->v6;
  port_ = u->port;
  sock_ = u->sock;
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
    // An oversized datagram, or an ICMP error about an earlier send (port
    // unreachable, time exceeded) where the system still reports one: the
    // socket is fine, so the next datagram is waited for.
    if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET) continue;
    return winError(static_cast<uint32_t>(e)).wrap("receive");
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
