// One rtnetlink request over libmnl: a socket in the calling thread's network
// namespace, opened per request and closed when it is answered, so a failed
// or interrupted request leaves nothing unread behind for the next one.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"

namespace orlinq::net {

// A request message being built: a header, a fixed part, attributes.
class NetlinkMessage {
 public:
  NetlinkMessage(std::uint16_t type, std::uint16_t flags);
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // The fixed part (rtmsg, ifaddrmsg, ifinfomsg), zeroed.
  template <class T>
  T* fixed() {
    return static_cast<T*>(reserve(sizeof(T)));
  }
  void put(std::uint16_t type, const void* data, std::size_t size);
  void put32(std::uint16_t type, std::uint32_t v) { put(type, &v, sizeof v); }

 private:
  void* reserve(std::size_t size);
  std::vector<std::uint8_t> buf_;
};

// Sends the request and waits for the kernel's acknowledgement, passing any
// answer before it to `each`. An error the kernel reports is returned as its
// errno text ("File exists").
Status netlinkCall(NetlinkMessage& request, const std::function<void(const nlmsghdr*)>& each = {});

// Sends a dump request and passes every answer message to `each`. A dump
// that the kernel marks as interrupted (the table changed while it was read)
// is started over, a few times, and then fails with "changed while being read".
Status netlinkDump(NetlinkMessage& request, const std::function<void(const nlmsghdr*)>& each);

}  // namespace orlinq::net
