// proxy-load: the load generator of scripts/bench-proxy.sh, on plain POSIX
// sockets so that it adds as little of its own as it can.
//
//   serve ADDR PORT
//     An HTTP-like server: each request ("GET /N ...", ended by an empty
//     line) is answered with a header and N bytes (65536 when N is not a
//     number); the connection stays open for more. Many idle connections
//     cost it one epoll entry each.
//   pages HOST PORT COUNT PARALLEL SIZE
//     COUNT page loads, PARALLEL at a time: connect, one request, the
//     answer of SIZE bytes, close. Prints "TOTAL_S P50_MS P99_MS FAILED"
//     (per connection: from before the connect to the answer's last byte).
//   hold HOST PORT COUNT ACTIVE SIZE
//     Opens COUNT connections and prints "held N"; once a line (or the end)
//     comes on stdin, one request and a SIZE-byte answer on ACTIVE of them
//     spread over the whole set. Prints "ANSWERED TOTAL_MS" (ANSWERED:
//     answers received whole), then closes all.
//   dns HOST PORT COUNT INFLIGHT
//     COUNT DNS-like queries over INFLIGHT sockets, one outstanding on each;
//     a query unanswered after a second is lost. Prints
//     "ANSWERED TOTAL_S P50_MS P99_MS".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

int connectTo(const sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string request(size_t size) { return "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: far\r\n\r\n"; }

// Reads one answer: the header, then exactly the body it announces.
bool readAnswer(int fd, size_t size) {
  char buf[65536];
  std::string head;
  size_t body = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, size_t(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = head.size() - end - 4;
    } else {
      body += size_t(n);
    }
    if (body >= size) return body == size;
  }
}

int serve(const char* host, const char* port) {
  sockaddr_in a = address(host, port);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct Conn {
    std::string in, out;
    size_t sent = 0;
  };
  std::unordered_map<int, Conn> conns;
  const std::string filler(1 << 20, 'x');
  auto drop = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
  };
  std::printf("serving\n");
  std::fflush(stdout);
  std::vector<epoll_event> events(256);
  char buf[16384];
  for (;;) {
    int n = epoll_wait(ep, events.data(), int(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event e{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
          conns[c];
        }
        continue;
      }
      Conn& c = conns[fd];
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        if (r > 0) c.in.append(buf, size_t(r));
        for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
          size_t size = 65536;
          if (c.in.compare(0, 5, "GET /") == 0) {
            char* stop = nullptr;
            unsigned long v = std::strtoul(c.in.c_str() + 5, &stop, 10);
            if (stop != c.in.c_str() + 5) size = v;
          }
          c.in.erase(0, end + 4);
          c.out += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
          while (size > 0) {
            size_t k = std::min(size, filler.size());
            c.out.append(filler, 0, k);
            size -= k;
          }
        }
      }
      while (c.sent < c.out.size()) {
        ssize_t w = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        c.sent += size_t(w);
      }
      if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
      }
      epoll_event e{c.out.empty() ? uint32_t(EPOLLIN) : uint32_t(EPOLLIN | EPOLLOUT), {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    }
  }
}

int pages(const char* host, const char* port, size_t count, size_t parallel, size_t size) {
  const sockaddr_in a = address(host, port);
  const std::string req = request(size);
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::mutex mu;
  std::vector<double> times;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (size_t w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next++ < count) {
        const auto t = Clock::now();
        int fd = connectTo(a);
        bool ok = fd >= 0 && sendAll(fd, req) && readAnswer(fd, size);
        if (fd >= 0) close(fd);
        if (!ok) {
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        times.push_back(msSince(t));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("%.3f %.1f %.1f %zu\n", msSince(start) / 1000, percentile(times, 0.5), percentile(times, 0.99),
              failed.load());
  return 0;
}

int hold(const char* host, const char* port, size_t count, size_t active, size_t size) {
  const sockaddr_in a = address(host, port);
  std::vector<int> fds;
  fds.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    int fd = connectTo(a);
    if (fd < 0) {
      std::fprintf(stderr, "connection %zu: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  char line[16];
  (void)!read(0, line, sizeof line);
  const std::string req = request(size);
  std::vector<int> chosen;
  for (size_t i = 0; i < active && !fds.empty(); ++i) chosen.push_back(fds[i * fds.size() / active]);
  // The answers are read as they come, all at once, as a browser would.
  const auto start = Clock::now();
  std::vector<pollfd> polls;
  std::vector<size_t> left;
  for (int fd : chosen)
    if (sendAll(fd, req)) polls.push_back({fd, POLLIN, 0}), left.push_back(0);
  std::vector<std::string> heads(polls.size());
  size_t answered = 0, open = polls.size();
  char buf[65536];
  while (open > 0 && poll(polls.data(), polls.size(), 10000) > 0) {
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(polls[i].fd, buf, sizeof buf, 0);
      bool finished = n <= 0;
      if (n > 0 && left[i] == 0) {
        heads[i].append(buf, size_t(n));
        size_t end = heads[i].find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t body = heads[i].size() - end - 4;
          left[i] = size + 1 - body;  // one more than still due, so 0 means "header not complete"
        }
      } else if (n > 0) {
        left[i] -= std::min(left[i] - 1, size_t(n));
      }
      if (left[i] == 1) ++answered, finished = true;
      if (finished) polls[i].fd = -1, --open;
    }
  }
  std::printf("%zu %.1f\n", answered, msSince(start));
  for (int fd : fds) close(fd);
  return 0;
}

// A query for "bench.test", type A, with the ID given.
std::string query(uint16_t id) {
  // Header: ID, recursion desired, one question; the name ends with the
  // root's zero byte, then type A, class IN.
  static const char rest[] = "\1\0\0\1\0\0\0\0\0\0\5bench\4test\0\0\1\0\1";
  std::string q{char(id >> 8), char(id & 0xff)};
  q.append(rest, sizeof rest - 1);
  return q;
}

int dns(const char* host, const char* port, size_t count, size_t inflight) {
  const sockaddr_in a = address(host, port);
  struct Slot {
    int fd;
    uint16_t id = 0;
    Clock::time_point sentAt;
    bool waiting = false;
  };
  std::vector<Slot> slots(inflight);
  std::vector<pollfd> polls(inflight);
  size_t sent = 0, answered = 0;
  std::vector<double> times;
  auto sendNext = [&](Slot& s) {
    s.waiting = false;
    if (sent >= count) return;
    s.id = uint16_t(sent++);
    auto q = query(s.id);
    s.sentAt = Clock::now();
    s.waiting = send(s.fd, q.data(), q.size(), 0) == ssize_t(q.size());
  };
  const auto start = Clock::now();
  for (size_t i = 0; i < inflight; ++i) {
    slots[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(slots[i].fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    polls[i] = {slots[i].fd, POLLIN, 0};
    sendNext(slots[i]);
  }
  uint8_t buf[2048];
  for (;;) {
    bool any = false;
    for (auto& s : slots) any = any || s.waiting;
    if (!any) break;
    poll(polls.data(), polls.size(), 50);
    for (size_t i = 0; i < inflight; ++i) {
      Slot& s = slots[i];
      if (polls[i].revents & POLLIN) {
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (s.waiting && n >= 12 && (uint16_t(buf[0] << 8 | buf[1])) == s.id && (buf[2] & 0x80)) {
          ++answered;
          times.push_back(msSince(s.sentAt));
          sendNext(s);
        }
      } else if (s.waiting && msSince(s.sentAt) > 1000) {
        sendNext(s);  // lost
      }
    }
  }
  std::printf("%zu %.3f %.2f %.2f\n", answered, msSince(start) / 1000, percentile(times, 0.5),
              percentile(times, 0.99));
  for (auto& s : slots) close(s.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto n = [&](int i) { return size_t(std::strtoull(argv[i], nullptr, 10)); };
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "pages" && argc == 7) return pages(argv[2], argv[3], n(4), n(5), n(6));
  if (mode == "hold" && argc == 7) return hold(argv[2], argv[3], n(4), n(5), n(6));
  if (mode == "dns" && argc == 6) return dns(argv[2], argv[3], n(4), n(5));
  std::fprintf(stderr,
               "usage: %s serve ADDR PORT | pages HOST PORT COUNT PARALLEL SIZE |\n"
               "  hold HOST PORT COUNT ACTIVE SIZE | dns HOST PORT COUNT INFLIGHT\n",
               argv[0]);
  return 2;
}
