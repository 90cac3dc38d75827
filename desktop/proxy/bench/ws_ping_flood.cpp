// proxy-ws-ping-flood: someone on the path of a WebSocket connection with
// no TLS under it (security "none"), for scripts/bench-proxy-hostile.sh.
// A TCP relay to a WebSocket server: the client's bytes pass unchanged; the
// server's pass too, but once its upgrade answer is through, every frame
// toward the client comes after COUNT ping frames of SIZE bytes each, which
// the client must answer (or not, while a pong is pending).
//
//   proxy-ws-ping-flood LISTEN_ADDR PORT SERVER_ADDR SERVER_PORT COUNT SIZE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int count = 0;
size_t pingSize = 0;
sockaddr_in server{};

sockaddr_in endpoint(const char* addr, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  return a;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w, n -= size_t(w);
  }
  return true;
}

// The server's bytes toward the client: the upgrade answer, then frames,
// each preceded by the pings.
class Downstream {
 public:
  explicit Downstream(int client) : client_(client) {
    const std::vector<uint8_t> payload(pingSize, 'p');
    for (int i = 0; i < count; ++i) {
      pings_.push_back(0x89);  // FIN, ping
      pings_.push_back(uint8_t(pingSize));
      pings_.insert(pings_.end(), payload.begin(), payload.end());
    }
  }

  bool feed(const uint8_t* p, size_t n) {
    in_.insert(in_.end(), p, p + n);
    size_t at = 0;
    if (!upgraded_) {
      const std::string text(in_.begin(), in_.end());
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      at = end + 4;
      upgraded_ = true;
      if (!sendAll(client_, in_.data(), at)) return false;
    }
    for (;;) {  // whole frames only
      const size_t left = in_.size() - at;
      if (left < 2) break;
      const uint8_t* f = in_.data() + at;
      size_t header = 2, length = f[1] & 0x7f;
      if (length == 126) {
        if (left < 4) break;
        header = 4, length = size_t(f[2]) << 8 | f[3];
      } else if (length == 127) {
        if (left < 10) break;
        header = 10, length = 0;
        for (int i = 2; i < 10; ++i) length = length << 8 | f[i];
      }
      if (f[1] & 0x80) header += 4;  // a server does not mask, but pass it on whole
      if (left < header + length) break;
      if (!sendAll(client_, pings_.data(), pings_.size()) || !sendAll(client_, f, header + length))
        return false;
      at += header + length;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
    return true;
  }

 private:
  int client_;
  std::vector<uint8_t> pings_, in_;
  bool upgraded_ = false;
};

void relay(int client) {
  int up = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(up, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(up), close(client);
    return;
  }
  Downstream down(client);
  uint8_t buf[65536];
  bool clientOpen = true, upOpen = true;
  while (clientOpen && upOpen) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) break;
    if (p[0].revents) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      clientOpen = n > 0 && sendAll(up, buf, size_t(n));
    }
    if (p[1].revents) {
      ssize_t n = recv(up, buf, sizeof buf, 0);
      upOpen = n > 0 && down.feed(buf, size_t(n));
    }
  }
  close(up), close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR PORT SERVER_ADDR SERVER_PORT COUNT SIZE\n", argv[0]);
    return 2;
  }
  server = endpoint(argv[3], argv[4]);
  count = std::atoi(argv[5]);
  pingSize = std::min<size_t>(std::strtoul(argv[6], nullptr, 10), 125);  // a control frame's most
  sockaddr_in a = endpoint(argv[1], argv[2]);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept(s, nullptr, nullptr);
    if (fd >= 0) std::thread(relay, fd).detach();
  }
}
