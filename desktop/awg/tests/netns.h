// Helpers for the device's tests on the wire: a pair of network namespaces
// joined by a veth pair (deleted again even when the test fails), a client
// for a device's configuration socket, and a reader of captured datagrams.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testutil/netns.h"

namespace orlinq::awg::testutil {

using ::orlinq::testutil::haveTool;
using ::orlinq::testutil::Output;
using ::orlinq::testutil::Process;
using ::orlinq::testutil::sh;

// Two namespaces, "<tag>a" and "<tag>b", joined by veth "<tag>va"/"<tag>vb"
// with 192.168.<net>.1 and .2 and fd00:<net>::1 and ::2.
class NamespacePair {
 public:
  NamespacePair(const std::string& tag, int net) : tag_(tag), net_(std::to_string(net)), a_(tag + "a"), b_(tag + "b") {
    ::orlinq::testutil::addVeth({a_, veth('a'), {underlay('a') + "/24", underlay6('a') + "/64 nodad"}},
                                {b_, veth('b'), {underlay('b') + "/24", underlay6('b') + "/64 nodad"}});
  }

  bool ok() const { return a_.ok() && b_.ok(); }
  std::string ns(char side) const { return tag_ + side; }
  std::string underlay(char side) const { return "192.168." + net_ + (side == 'a' ? ".1" : ".2"); }
  std::string underlay6(char side) const { return "fd00:" + net_ + (side == 'a' ? "::1" : "::2"); }
  std::string veth(char side) const { return tag_ + "v" + side; }
  // "ip netns exec <ns> " in front of a command.
  std::string in(char side) const { return (side == 'a' ? a_ : b_).exec(); }

 private:
  std::string tag_, net_;
  ::orlinq::testutil::Namespace a_, b_;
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
