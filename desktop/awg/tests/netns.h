// Helpers for tests on the wire: a pair of network namespaces joined by a veth
// pair (deleted again even when the test fails), background processes inside
// them, and a client for a device's configuration socket.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace orlinq::awg::testutil {

struct Output {
  int status;
  std::string text;
};

// Runs a shell command and collects its standard output (standard error is folded in).
inline Output run(const std::string& cmd) {
  Output o{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

inline bool haveTool(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// A process started in the background; SIGTERM and reaped when dropped.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv, const std::string& logFile) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(logFile.c_str(), "w");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Process() { stop(); }
  // Sends `sig` and waits; returns the exit status (-1 when killed by a signal).
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Two namespaces, "<tag>a" and "<tag>b", joined by veth "<tag>va"/"<tag>vb"
// with 192.168.<net>.1 and .2.
class NamespacePair {
 public:
  NamespacePair(const std::string& tag, int net) : tag_(tag), net_(std::to_string(net)) {
    cleanup();
    const std::string a = ns('a'), b = ns('b');
    ok_ = run("ip netns add " + a).status == 0 && run("ip netns add " + b).status == 0 &&
          run("ip link add " + tag + "va netns " + a + " type veth peer name " + tag + "vb netns " + b)
                  .status == 0 &&
          run("ip -n " + a + " addr add " + underlay('a') + "/24 dev " + tag + "va").status == 0 &&
          run("ip -n " + b + " addr add " + underlay('b') + "/24 dev " + tag + "vb").status == 0 &&
          run("ip -n " + a + " link set " + tag + "va up && ip -n " + a + " link set lo up").status == 0 &&
          run("ip -n " + b + " link set " + tag + "vb up && ip -n " + b + " link set lo up").status == 0 &&
          run("ip -n " + a + " addr add " + underlay6('a') + "/64 dev " + tag + "va nodad").status == 0 &&
          run("ip -n " + b + " addr add " + underlay6('b') + "/64 dev " + tag + "vb nodad").status == 0;
  }
  ~NamespacePair() { cleanup(); }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return ok_; }
  std::string ns(char side) const { return tag_ + side; }
  std::string underlay(char side) const { return "192.168." + net_ + (side == 'a' ? ".1" : ".2"); }
  // fd00:<net>::1 and ::2 on the same veth pair.
  std::string underlay6(char side) const { return "fd00:" + net_ + (side == 'a' ? "::1" : "::2"); }
  std::string veth(char side) const { return tag_ + "v" + side; }
  // "ip netns exec <ns> " in front of a command.
  std::string in(char side) const { return "ip netns exec " + ns(side) + " "; }

 private:
  void cleanup() {
    run("ip netns del " + ns('a'));
    run("ip netns del " + ns('b'));
  }
  std::string tag_, net_;
  bool ok_ = false;
};

// One request on a configuration socket; returns the whole answer.
inline std::string uapiRequest(const std::string& socketPath, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
    char buf[4096];
    ssize_t n;
    while (answer.find("errno=") == std::string::npos || !answer.ends_with("\n\n")) {
      n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return answer;
}

// UDP datagrams of an Ethernet pcap file in order: ports, the real payload
// size, and the captured start of the payload (the capture may be short).
struct UdpDatagram {
  std::uint16_t sourcePort, destPort;
  std::size_t size;
  std::vector<std::uint8_t> head;
};

inline std::vector<UdpDatagram> readPcapUdp(const std::string& path) {
  std::vector<UdpDatagram> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::uint8_t global[24];
  if (std::fread(global, 1, 24, f) == 24 && global[0] == 0xd4 && global[1] == 0xc3) {
    std::uint8_t rec[16];
    while (std::fread(rec, 1, 16, f) == 16) {
      const std::uint32_t incl = rec[8] | rec[9] << 8 | rec[10] << 16 | std::uint32_t(rec[11]) << 24;
      std::vector<std::uint8_t> frame(incl);
      if (std::fread(frame.data(), 1, incl, f) != incl) break;
      if (incl < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00) continue;  // IPv4 only
      const std::uint8_t* ip = frame.data() + 14;
      const std::size_t ihl = std::size_t(ip[0] & 15) * 4;
      if (ip[9] != 17) continue;
      const std::uint8_t* udp = ip + ihl;
      if (14 + ihl + 8 > incl) continue;
      const std::size_t udpLen = std::size_t(udp[4]) << 8 | udp[5];
      const std::size_t captured = std::min(udpLen, incl - 14 - ihl) - 8;
      out.push_back({std::uint16_t(udp[0] << 8 | udp[1]), std::uint16_t(udp[2] << 8 | udp[3]),
                     udpLen - 8, std::vector<std::uint8_t>(udp + 8, udp + 8 + captured)});
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace orlinq::awg::testutil
