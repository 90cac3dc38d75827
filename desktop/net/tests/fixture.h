// A small Windows host for the tests of this layer: a wired and a wireless
// interface with IPv4 and IPv6 default routes, and the tunnel adapter.
#pragma once

#include "net/testing/fake_host.h"
#include "net/tunnel.h"

namespace orlinq::net::testutil {

inline constexpr std::uint64_t kEth = 100, kWifi = 200, kTun = 900;

struct FakeTunnel final : TunnelInterface {
  Luid id{kTun};
  Luid luid() const override { return id; }
};

inline IPPrefix pfx(std::string_view s) { return *parsePrefix(s); }
inline IPAddr ip(std::string_view s) { return *parseIP(s); }

struct HostFixture {
  FakeHost host;
  FakeTunnel tunnel;

  HostFixture() {
    host.addInterface(kEth, "Ethernet", 25);
    host.addInterface(kWifi, "Wi-Fi", 50);
    host.addInterface(kTun, "Orlinq", 5);
    host.addRouteRow(kEth, "0.0.0.0/0", "192.168.1.1", 0);
    host.addRouteRow(kWifi, "0.0.0.0/0", "10.0.0.1", 0);
    host.addRouteRow(kEth, "192.168.1.0/24", "0.0.0.0", 256);
    host.addRouteRow(kEth, "::/0", "fe80::1", 0);
    host.state.addresses.push_back({Luid{kEth}, pfx("192.168.1.20/24")});
    host.state.addresses.push_back({Luid{kTun}, pfx("169.254.7.7/16")});
  }
};

}  // namespace orlinq::net::testutil
