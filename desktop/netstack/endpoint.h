// An IP address and a port: one end of a TCP connection or UDP flow.
#pragma once

#include <cstdint>
#include <string>

#include "common/ip.h"

namespace orlinq::netstack {

struct Endpoint {
  IPAddr addr;
  uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80"
  std::string str() const {
    std::string s = addr.is6() ? "[" + addr.str() + "]" : addr.str();
    return s + ":" + std::to_string(port);
  }
  bool operator==(const Endpoint&) const = default;
};

}  // namespace orlinq::netstack
