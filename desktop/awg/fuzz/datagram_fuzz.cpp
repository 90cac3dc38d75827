// Inbound datagrams on a fake wire. Device B has one peer, A, with a session
// up. Each run sends one packet through A and hands B the input as datagrams
// (two-byte length before each) from A's address or a stranger's. B must
// deliver to its TUN device exactly the packets sent through A, each once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/fakes.h"
#include "awg/crypto/primitives.h"
#include "awg/device.h"
#include "awg/uapi.h"

namespace {

using namespace orlinq::awg;
using testutil::Bytes;
using testutil::FakeNet;

constexpr std::uint16_t kPortA = 1001, kPortB = 1002;

struct Side {
  Key key = generatePrivateKey();
  testutil::FakeTun* tun = nullptr;
  std::unique_ptr<Device> device;
};

struct Fixture {
  FakeNet net;
  Side a, b;
  std::uint32_t counter = 0;

  Fixture() {
    for (Side* s : {&a, &b}) {
      auto tun = std::make_unique<testutil::FakeTun>();
      s->tun = tun.get();
      s->device = std::make_unique<Device>(std::move(tun), net.bind(), Logger{});
    }
    const std::string obf = "jc=2\njmin=10\njmax=40\ns1=15\ns2=25\nh1=1111\nh2=2222\nh3=3333\nh4=4444\n";
    if (!a.device->set("private_key=" + hexOf(a.key) + "\nlisten_port=1001\n" + obf + "public_key=" +
                       hexOf(publicKeyOf(b.key)) + "\nendpoint=127.0.0.1:1002\nallowed_ip=10.0.0.2/32\n") ||
        !b.device->set("private_key=" + hexOf(b.key) + "\nlisten_port=1002\n" + obf + "public_key=" +
                       hexOf(publicKeyOf(a.key)) + "\nallowed_ip=10.0.0.1/32\n") ||
        !a.device->up() || !b.device->up())
      __builtin_trap();
  }

  // Sends a numbered packet through A; true when B delivers it and nothing else.
  bool exchange(const std::vector<Bytes>& datagrams, const Endpoint& from) {
    ++counter;
    const Bytes payload{std::uint8_t(counter >> 24), std::uint8_t(counter >> 16), std::uint8_t(counter >> 8),
                        std::uint8_t(counter)};
    const Bytes sent = testutil::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, payload);
    net.inject(kPortB, from, datagrams);
    a.tun->toDevice.push(sent);
    auto got = b.tun->fromDevice.popFor(std::chrono::seconds(30));
    if (!got || *got != sent) return false;
    for (int i = 0; i < 1000 && !net.idle(kPortB); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    net.clearSent();
    return b.tun->fromDevice.drain().empty();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  const Endpoint from = data[0] & 1 ? FakeNet::at(FakeNet::kHost, kPortA) : FakeNet::at({192, 0, 2, 7}, 5555);
  std::vector<Bytes> datagrams;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t len = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    datagrams.emplace_back(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    if (datagrams.size() == 64) break;
  }
  if (!f.exchange(datagrams, from)) __builtin_trap();
  return 0;
}
