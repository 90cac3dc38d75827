#include "uapi_server.h"

#include "operation_buffer.h"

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

}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::start(const std::string& path, Device& device) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && ::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return systemError("create " + dir, errno);

  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return systemError("socket", errno);
  const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (live) return Error(path + " is in use by a running device");
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", errno);
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd, 16) < 0) {
    Error e = systemError("listen on " + path, errno);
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
// An operation past kMaxOperation bytes is answered with EMSGSIZE and the
// connection closed.
void UapiServer::handle(int conn) {
  OperationBuffer buf(kMaxOperation);
  char chunk[4096];
  for (;;) {
    std::optional<std::string_view> op;
    while (!(op = buf.next()) && !buf.ended()) {
      if (buf.overLimit()) {
        sodium_memzero(chunk, sizeof chunk);
        (void)writeAll(conn, "errno=" + std::to_string(-EMSGSIZE) + "\n\n");
        return;
      }
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) {
        sodium_memzero(chunk, sizeof chunk);
        return;
      }
      buf.append({chunk, std::size_t(n)});
    }
    if (!op) break;
    const std::size_t nl = op->find('\n');
    const std::string_view first = op->substr(0, nl);
    const std::string_view body = op->substr(nl + 1);
    std::string reply;
    if (first == "get=1" && body.empty()) {
      std::string got = device_.get();
      reply = got + "errno=0\n\n";
      OperationBuffer::wipe(got);
    } else if (first == "set=1") {
      const Status set = device_.set(body);
      reply = "errno=" + std::to_string(set ? 0 : -set.error().code()) + "\n\n";
    } else {
      reply = "errno=-22\n\n";
    }
    // The reply to "get" carries the private key: wipe it once sent.
    const bool sent = writeAll(conn, reply);
    OperationBuffer::wipe(reply);
    if (!sent) break;
  }
  sodium_memzero(chunk, sizeof chunk);
}

}  // namespace orlinq::awg
