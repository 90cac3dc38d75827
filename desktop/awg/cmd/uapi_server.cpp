#include "uapi_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace orlinq::awg {
namespace {

Error sysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Zeroes the whole buffer, also what earlier erases left behind its end.
void wipe(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::start(const std::string& path, Device& device) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return sysError("create " + dir);

  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return sysError("socket");
  const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (live) return Error(path + " is in use by a running device");
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd, 16) < 0) {
    Error e = sysError("listen on " + path);
    ::close(fd);
    return e;
  }
  std::unique_ptr<UapiServer> s(new UapiServer(fd, path, device));
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

UapiServer::~UapiServer() { stop(); }

void UapiServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes accept
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void UapiServer::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    timeval tv{5, 0};  // a stuck client cannot hold the socket for long
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(conn);
    ::close(conn);
  }
}

// One connection may carry several operations, each ended by an empty line.
void UapiServer::handle(int conn) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\n\n")) == std::string::npos && buf != "\n") {
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) {
        wipe(buf);
        sodium_memzero(chunk, sizeof chunk);
        return;
      }
      buf.append(chunk, std::size_t(n));
    }
    if (buf == "\n") break;
    std::string op = buf.substr(0, end + 1);
    buf.erase(0, end + 2);
    const std::size_t nl = op.find('\n');
    const std::string first = op.substr(0, nl);
    std::string body = op.substr(nl + 1);
    std::string reply;
    if (first == "get=1" && body.empty()) {
      std::string got = device_.get();
      reply = got + "errno=0\n\n";
      wipe(got);
    } else if (first == "set=1") {
      reply = "errno=" + std::to_string(device_.setErrno(body)) + "\n\n";
    } else {
      reply = "errno=-22\n\n";
    }
    // Texts carry private keys: wipe them once used.
    wipe(op);
    wipe(body);
    const bool sent = writeAll(conn, reply);
    wipe(reply);
    if (!sent) break;
  }
  wipe(buf);
  sodium_memzero(chunk, sizeof chunk);
}

}  // namespace orlinq::awg
