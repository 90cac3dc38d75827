#include "awg/conn/windows/bind.h"

#include "awg/conn/windows/socket_address.h"
#include "awg/conn/windows/udp_socket.h"
#include "common/windows/win_error.h"
#include "common/windows/winsock.h"

namespace orlinq::awg {

namespace {

// An oversized datagram, or an ICMP error about an earlier send (port
// unreachable, time exceeded) where the system still reports one: the socket
// is fine, so the next datagram is waited for.
bool skippable(int e) { return e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET; }

}  // namespace

WindowsBind::WindowsBind() {
  started_ = startWinsock() == 0;
  closeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  recvEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WindowsBind::~WindowsBind() {
  close();
  if (closeEvent_) CloseHandle(closeEvent_);
  if (recvEvent_) CloseHandle(recvEvent_);
}

Status WindowsBind::open(std::uint16_t port) {
  std::unique_lock lock(io_);
  if (!closeEvent_ || !recvEvent_) return Error("socket events could not be created");
  if (sock_ != INVALID_SOCKET) return Error("socket already open");
  auto u = openUdpSocket(port, WSA_FLAG_OVERLAPPED);
  if (!u) return u.error();
  v6_ = u->v6;
  port_ = u->port;
  sock_ = u->sock;
  ResetEvent(closeEvent_);
  closing_ = false;
  return {};
}

bool WindowsBind::waitReceive(SOCKET s, WSAOVERLAPPED& ov) {
  HANDLE events[2] = {recvEvent_, closeEvent_};
  const DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) return true;
  // Closing (or the wait failed): the buffers the receive writes into live
  // on the caller's stack, so it is cancelled and waited for before leaving.
  CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
  DWORD got = 0, flags = 0;
  WSAGetOverlappedResult(s, &ov, &got, TRUE, &flags);
  return false;
}

Result<std::size_t> WindowsBind::receive(std::span<Datagram> batch) {
  std::shared_lock lock(io_);
  std::lock_guard r(recvMu_);
  for (;;) {
    const SOCKET s = sock_;
    if (s == INVALID_SOCKET || closing_) return Error("socket closed");
    sockaddr_storage from{};
    INT fromLen = sizeof from;
    WSABUF buf{ULONG(batch[0].capacity), reinterpret_cast<char*>(batch[0].data)};
    WSAOVERLAPPED ov{};
    ov.hEvent = recvEvent_;
    ResetEvent(recvEvent_);
    DWORD flags = 0, got = 0;
    // Overlapped, so that close can wake it: closing a socket does not
    // reliably end a receive blocked on it in another thread.
    if (WSARecvFrom(s, &buf, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &ov,
                    nullptr) != 0) {
      const int e = WSAGetLastError();
      if (e != WSA_IO_PENDING) {
        if (skippable(e)) continue;
        return winError(static_cast<uint32_t>(e)).wrap("receive");
      }
      if (!waitReceive(s, ov)) return Error("socket closed");
    }
    if (!WSAGetOverlappedResult(s, &ov, &got, FALSE, &flags)) {
      const int e = WSAGetLastError();
      if (skippable(e)) continue;
      return winError(static_cast<uint32_t>(e)).wrap("receive");
    }
    batch[0].size = std::size_t(got);
    batch[0].endpoint = fromSockaddr(from);
    return std::size_t(1);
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
  // Wake a waiting receive, wait for every call to leave, then close.
  closing_ = true;
  if (closeEvent_) SetEvent(closeEvent_);
  std::unique_lock lock(io_);
  const SOCKET s = sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) ::closesocket(s);
  port_ = 0;
}

}  // namespace orlinq::awg
