#include "awg/conn/windows/udp_socket.h"

#include <mswsock.h>
#include <ws2tcpip.h>

#include <string>

#include "awg/conn/windows/socket_address.h"
#include "common/windows/win_error.h"

// Not in every SDK's headers; the value is the documented one.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace orlinq::awg {

Error wsaError(std::string_view what) {
  return winError(static_cast<uint32_t>(WSAGetLastError())).wrap(what);
}

Result<UdpSocket> openUdpSocket(std::uint16_t port, DWORD flags) {
  UdpSocket u;
  SOCKET s = ::WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags);
  if (s == INVALID_SOCKET) {
    u.v6 = false;
    s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, flags);
  }
  if (s == INVALID_SOCKET) return wsaError("create UDP socket");
  DWORD zero = 0;
  int big = 8 << 20;
  if (u.v6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&big), sizeof big);
  // An ICMP port-unreachable (WSAECONNRESET) or time-exceeded (WSAENETRESET)
  // must not make later receives on this socket fail.
  DWORD off = FALSE, returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  // The unspecified address of the socket's family: every local address.
  sockaddr_storage ss;
  int len = toSockaddr(anyAddress(u.v6, port), u.v6, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    const int err = WSAGetLastError();  // before anything else can change it
    Error e = winError(static_cast<uint32_t>(err)).wrap("bind UDP port " + std::to_string(port));
    ::closesocket(s);
    return e;
  }
  len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  u.port = fromSockaddr(ss).port;
  u.sock = s;
  return u;
}

}  // namespace orlinq::awg
