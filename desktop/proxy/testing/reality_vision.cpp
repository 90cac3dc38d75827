#include "proxy/testing/reality_vision.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proxy/testing/vision_server.h"
#include "tls13/record.h"
#include "tls13/tests/socket_io.h"

namespace orlinq::proxy::testing {
namespace {

using Log = std::function<void(const std::string&)>;

using tls13::testing::readRecord;
using tls13::testing::sendAll;

socklen_t toSockaddr(const netstack::Endpoint& e, sockaddr_storage& s) {
  std::memset(&s, 0, sizeof s);
  if (e.addr.is6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.addr.bytes(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(e.port);
  std::memcpy(&a->sin_addr, e.addr.bytes(), 4);
  return sizeof *a;
}

netstack::Endpoint fromSockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    return {IPAddr::fromBytes(a->sin6_addr.s6_addr, 16), ntohs(a->sin6_port)};
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&s);
  return {IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4), ntohs(a->sin_port)};
}

class SocketHost final : public VisionServerSession::Host {
 public:
  SocketHost(int fd, tls13::testing::Server& tls, const Log& log) : fd_(fd), tls_(tls), log_(log) {}
  ~SocketHost() override {
    for (int s : {target_, udp4_, udp6_})
      if (s >= 0) close(s);
  }

  void toClient(std::span<const uint8_t> bytes) override {
    if (rawOut_) {
      ok_ = sendAll(fd_, bytes) && ok_;
      return;
    }
    tls_.write(std::string(bytes.begin(), bytes.end()));
    ok_ = sendAll(fd_, tls_.take()) && ok_;
  }
  void sendRaw() override {
    rawOut_ = true;
    log_("vision: raw to the client (" + what_ + ")");
  }
  void receiveRaw() override {
    rawIn_ = true;
    log_("vision: raw from the client (" + what_ + ")");
    if (keyUpdate_ && !rawOut_ && SSL_key_update(tls_.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1) {
      SSL_do_handshake(tls_.ssl());
      ok_ = sendAll(fd_, tls_.take()) && ok_;
      log_("vision: key update sent after the client went raw");
    }
  }
  void openTcp(const netstack::Endpoint& target) override {
    what_ = "tcp " + target.str();
    sockaddr_storage a;
    socklen_t len = toSockaddr(target, a);
    target_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (target_ < 0 || connect(target_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      log_("vision: cannot reach " + what_ + ": " + std::strerror(errno));
      ok_ = false;
    }
  }
  void toTarget(std::span<const uint8_t> bytes) override {
    if (target_ >= 0) ok_ = sendAll(target_, bytes) && ok_;
  }
  void udpTo(const netstack::Endpoint& target, std::span<const uint8_t> datagram) override {
    what_ = "udp";
    int& s = target.addr.is6() ? udp6_ : udp4_;
    sockaddr_storage a;
    socklen_t len = toSockaddr(target, a);
    if (s < 0) s = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
  }

  // Ends the client's side: raw, a plain half-close; else close_notify first.
  void endClient() {
    if (!rawOut_) {
      SSL_shutdown(tls_.ssl());
      sendAll(fd_, tls_.take());
    }
    shutdown(fd_, SHUT_WR);
  }

  int fd_;
  tls13::testing::Server& tls_;
  const Log& log_;
  std::string what_ = "no request yet";
  int target_ = -1, udp4_ = -1, udp6_ = -1;
  bool ok_ = true, rawIn_ = false, rawOut_ = false, keyUpdate_ = false;
};

}  // namespace

void serveVision(int fd, tls13::testing::Server& tls, const UserId& id, const Log& log,
                 bool keyUpdateOnClientRaw) {
  SocketHost host(fd, tls, log);
  host.keyUpdate_ = keyUpdateOnClientRaw;
  VisionServerSession session(host, id);
  bool clientOpen = true, targetOpen = true;
  std::vector<uint8_t> buf(65536);
  auto fromClient = [&](std::span<const uint8_t> bytes) {
    if (Status st = session.fromClient(bytes); !st) {
      log("vision: " + st.error().text());
      host.ok_ = false;
    }
  };
  while (host.ok_ && (clientOpen || (host.target_ >= 0 && targetOpen))) {
    pollfd p[4];
    nfds_t n = 0;
    int client = -1, target = -1;
    if (clientOpen) client = static_cast<int>(n), p[n++] = {fd, POLLIN, 0};
    if (host.target_ >= 0 && targetOpen) target = static_cast<int>(n), p[n++] = {host.target_, POLLIN, 0};
    const nfds_t udpFrom = n;
    for (int s : {host.udp4_, host.udp6_})
      if (s >= 0) p[n++] = {s, POLLIN, 0};
    if (poll(p, n, -1) <= 0) break;
    if (client >= 0 && p[client].revents) {
      bool closed = false;
      if (host.rawIn_) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) closed = true;
        else fromClient({buf.data(), static_cast<size_t>(r)});
      } else if (auto record = readRecord(fd); record.empty()) {
        closed = true;
      } else {
        tls.feed(record);
        std::string plain = tls.read();
        tls13::Bytes answer = tls.take();  // nothing is due on a raw side
        if (!host.rawOut_) sendAll(fd, answer);
        closed = (SSL_get_shutdown(tls.ssl()) & SSL_RECEIVED_SHUTDOWN) != 0;
        fromClient({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
      }
      if (closed) {
        clientOpen = false;
        if (host.target_ >= 0) shutdown(host.target_, SHUT_WR);
      }
    }
    if (target >= 0 && p[target].revents) {
      ssize_t r = recv(host.target_, buf.data(), buf.size(), 0);
      if (r <= 0) {
        targetOpen = false;
        host.endClient();
      } else {
        session.fromTarget({buf.data(), static_cast<size_t>(r)});
      }
    }
    for (nfds_t i = udpFrom; i < n; ++i) {
      if (!p[i].revents) continue;
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t r = recvfrom(p[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (r > 0) session.udpFrom(fromSockaddr(from), {buf.data(), static_cast<size_t>(r)});
    }
  }
  log(std::string("vision: served (") + host.what_ + (session.flowIsVision() ? ") with the Vision flow" : ") without a flow"));
}

}  // namespace orlinq::proxy::testing
