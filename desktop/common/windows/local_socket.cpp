// AF_UNIX stream sockets through Winsock (Windows 10 1803 and later).
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <cstring>

#include "common/local_socket.h"
#include "common/windows/win_error.h"
#include "common/windows/text.h"
#include "common/windows/winsock.h"

namespace orlinq {
namespace {

std::string wsaText(int code) {
  return winErrorText(systemMessages(), static_cast<uint32_t>(code));
}

Error sockError(std::string_view op, const std::string& path, int code) {
  return Error(std::string(op) + " unix " + path + ": " + wsaText(code));
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

SOCKET sock(intptr_t h) { return static_cast<SOCKET>(h); }

}  // namespace

AcceptFault acceptFault(int code) {
  switch (code) {
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptFault::Resource;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
      return AcceptFault::Transient;
    default:
      return AcceptFault::Other;
  }
}

// The file system's codes count too, should Winsock's AF_UNIX report a
// missing or guarded socket file with them.
ConnectFault connectFault(int code) {
  switch (code) {
    case WSAECONNREFUSED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ConnectFault::NotListening;
    case WSAEACCES:
    case ERROR_ACCESS_DENIED:
      return ConnectFault::NoPermission;
    default:
      return ConnectFault::Other;
  }
}

Result<size_t> LocalConn::read(char* buf, size_t len) {
  int want = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
  int n = ::recv(sock(h_), buf, want, 0);
  if (n == SOCKET_ERROR) return Error("read: " + wsaText(WSAGetLastError()));
  return static_cast<size_t>(n);
}

Status LocalConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    int want = data.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(data.size());
    int n = ::send(sock(h_), data.data(), want, 0);
    if (n == SOCKET_ERROR) return Error("write: " + wsaText(WSAGetLastError()));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void LocalConn::shutdownWrite() {
  if (h_ != -1) ::shutdown(sock(h_), SD_SEND);
}

void LocalConn::interrupt() {
  if (h_ != -1) ::shutdown(sock(h_), SD_BOTH);
}

void LocalConn::close() {
  if (h_ != -1) {
    ::closesocket(sock(h_));
    h_ = -1;
  }
}

Result<std::unique_ptr<LocalListener>> LocalListener::listen(const std::string& path) {
  if (startWinsock() != 0) return Error("listen unix " + path + ": winsock unavailable");
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return sockError("listen", path, WSAENAMETOOLONG);
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return sockError("listen", path, WSAGetLastError());
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return Error("listen unix " + path + ": bind: " + wsaText(err));
  }
  if (::listen(s, SOMAXCONN) == SOCKET_ERROR) {
    int err = WSAGetLastError();
    ::closesocket(s);
    DeleteFileW(widen(path).c_str());
    return sockError("listen", path, err);
  }
  return std::unique_ptr<LocalListener>(new LocalListener(static_cast<intptr_t>(s), path));
}

LocalListener::~LocalListener() { (void)close(); }

Result<LocalConn> LocalListener::accept(AcceptFault* fault) {
  AcceptFault ignored;
  AcceptFault& kind = fault ? *fault : ignored;
  SOCKET c = ::accept(sock(h_), nullptr, nullptr);
  if (c != INVALID_SOCKET) {
    kind = AcceptFault::None;
    return LocalConn(static_cast<intptr_t>(c));
  }
  int err = WSAGetLastError();
  if (closed_.test()) {
    kind = AcceptFault::Closed;
    return Error("accept unix " + path_ + ": use of closed network connection");
  }
  kind = acceptFault(err);
  return sockError("accept", path_, err);
}

Status LocalListener::close() {
  if (closed_.test_and_set()) return {};
  // Closing the socket makes a blocked accept() fail; Winsock has no
  // shutdown() for listening sockets.
  ::closesocket(sock(h_));
  const std::wstring wpath = widen(path_);
  if (DeleteFileW(wpath.c_str())) return {};
  const DWORD err = GetLastError();  // before the text below is built
  if (err == ERROR_FILE_NOT_FOUND) return {};
  return Error("close unix " + path_ + ": " + wsaText(static_cast<int>(err)));
}

Result<LocalConn> connectLocal(const std::string& path) {
  if (startWinsock() != 0) return Error("dial unix " + path + ": winsock unavailable");
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return sockError("dial", path, WSAENAMETOOLONG);
  SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return sockError("dial", path, WSAGetLastError());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    int err = WSAGetLastError();
    ::closesocket(s);
    return Error("dial unix " + path + ": connect: " + wsaText(err), err);
  }
  return LocalConn(static_cast<intptr_t>(s));
}

}  // namespace orlinq
