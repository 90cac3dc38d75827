// AF_UNIX stream sockets on POSIX systems.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/local_socket.h"

namespace orlinq {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " unix " + path + ": " + std::strerror(err));
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

AcceptFault acceptFault(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFault::Resource;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      return AcceptFault::Transient;
    default:
      return AcceptFault::Other;
  }
}

ConnectFault connectFault(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return ConnectFault::NotListening;
    case EACCES:
    case EPERM:
      return ConnectFault::NoPermission;
    default:
      return ConnectFault::Other;
  }
}

Result<size_t> LocalConn::read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(h_), buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::string("read: ") + std::strerror(errno));
  }
}

Status LocalConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(static_cast<int>(h_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void LocalConn::shutdownWrite() {
  if (h_ != -1) ::shutdown(static_cast<int>(h_), SHUT_WR);
}

void LocalConn::interrupt() {
  if (h_ != -1) ::shutdown(static_cast<int>(h_), SHUT_RDWR);
}

void LocalConn::close() {
  if (h_ != -1) {
    ::close(static_cast<int>(h_));
    h_ = -1;
  }
}

Result<std::unique_ptr<LocalListener>> LocalListener::listen(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return sysError("listen", path, ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("listen", path, errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Error("listen unix " + path + ": bind: " + std::strerror(err));
  }
  // Access is governed by the folder the socket lives in, so the socket
  // itself lets every local user connect.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sysError("listen", path, err);
  }
  return std::unique_ptr<LocalListener>(new LocalListener(fd, path));
}

LocalListener::~LocalListener() {
  (void)close();
  ::close(static_cast<int>(h_));
}

Result<LocalConn> LocalListener::accept(AcceptFault* fault) {
  AcceptFault ignored;
  AcceptFault& kind = fault ? *fault : ignored;
  for (;;) {
    int fd = ::accept4(static_cast<int>(h_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      kind = AcceptFault::None;
      return LocalConn(fd);
    }
    int err = errno;
    if (closed_.test()) {
      kind = AcceptFault::Closed;
      return Error("accept unix " + path_ + ": use of closed network connection");
    }
    // A connection that was reset before it was accepted, or a signal, is
    // not a failure of the listener.
    if (err == EINTR || err == ECONNABORTED) continue;
    kind = acceptFault(err);
    return sysError("accept", path_, err);
  }
}

Status LocalListener::close() {
  if (closed_.test_and_set()) return {};
  // shutdown() wakes a thread blocked in accept(); the descriptor itself is
  // released by the destructor, so it cannot be reused under that thread.
  ::shutdown(static_cast<int>(h_), SHUT_RDWR);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return Error("close unix " + path_ + ": " + std::strerror(errno));
  return {};
}

Result<LocalConn> connectLocal(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return sysError("dial", path, ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("dial", path, errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Error("dial unix " + path + ": connect: " + std::strerror(err), err);
  }
  return LocalConn(fd);
}

}  // namespace orlinq
