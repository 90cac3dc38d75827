// Conversions between lwIP's addresses and ours; lwIP headers inside.
#pragma once

#include <cstring>

#include <lwip/ip_addr.h>

#include "netstack/endpoint.h"

namespace orlinq::netstack {

inline IPAddr fromLwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) return IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(ip_2_ip6(&a)->addr), 16);
  return IPAddr::fromBytes(reinterpret_cast<const uint8_t*>(&ip_2_ip4(&a)->addr), 4);
}

inline ip_addr_t toLwip(const IPAddr& a) {
  ip_addr_t out;
  if (a.is6()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.bytes(), 16);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.bytes(), 4);
  }
  return out;
}

}  // namespace orlinq::netstack
