// Packets from the device into the stack: IPv4 and IPv6, with options,
// extension headers, fragments and lengths that lie, read as a script. A
// handler playing the far side takes every connection and flow, answers
// some data, closes or aborts some, and drops others; the stack's output
// must always be well-formed IP of no more than the MTU.
//
// The input is a sequence of steps: one byte of action, then for a packet a
// two-byte length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "netstack/stack.h"

namespace {

using namespace orlinq::netstack;

struct FarSide final : StackHandler, TcpEvents, UdpEvents {
  std::vector<std::unique_ptr<TcpConnection>> tcp;
  std::vector<std::unique_ptr<UdpFlow>> udp;
  uint8_t mode = 0;  // from the script: what the far side does next

  void onTcp(std::unique_ptr<TcpConnection> c) override {
    if (mode % 5 == 4) return;  // dropped at once: reset
    c->setEvents(this);
    tcp.push_back(std::move(c));
  }
  void onUdp(std::unique_ptr<UdpFlow> f, std::span<const uint8_t> first) override {
    if (mode % 3 == 2) return;
    f->setEvents(this);
    f->send(first);
    udp.push_back(std::move(f));
  }
  bool accepting() override { return mode % 7 != 6; }
  void onData(std::span<const uint8_t>) override {}
  void onEnd() override {}
  void onSent(size_t) override {}
  void onGone() override {}
  void onDatagram(std::span<const uint8_t> d) override {
    if (!udp.empty()) udp.back()->send(d);
  }
};

void checkOutput(std::span<const uint8_t> p, uint16_t mtu) {
  if (p.size() > mtu || p.size() < 20) __builtin_trap();
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (size_t(p[2] << 8 | p[3]) != p.size()) __builtin_trap();
  } else if (version == 6) {
    if (p.size() < 40 || size_t(p[4] << 8 | p[5]) + 40 != p.size()) __builtin_trap();
  } else {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint16_t kMtu = 1400;
  FarSide far;
  auto stack = Stack::create(kMtu, far,
                             [](std::span<const uint8_t> p, OutputOffload) { checkOutput(p, kMtu); });
  if (!stack) __builtin_trap();
  (*stack)->setOwnAddresses({*orlinq::parseIP("10.0.0.1"), *orlinq::parseIP("fd00::1")});
  size_t at = 0;
  while (at < size) {
    const uint8_t action = data[at++];
    far.mode = action >> 3;
    switch (action & 7) {
      case 0:
      case 1:
      case 2: {  // a packet: alone, held for a batch, or in a large buffer
        if (size - at < 2) return 0;
        size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        at += 2;
        std::span<const uint8_t> packet(data + at, n);
        at += n;
        if ((action & 7) == 0) {
          (*stack)->input(packet);
        } else if ((action & 7) == 1) {
          (*stack)->inputHeld(packet);
        } else {
          InputBufferPtr b = (*stack)->inputBuffer();
          std::memcpy(inputBytes(*b), packet.data(), packet.size());
          (*stack)->inputHeld(std::move(b), packet.size(), action & 8);
        }
        break;
      }
      case 3:
        (*stack)->flushAcks();
        break;
      case 4:  // time passes
        Stack::advanceClock(std::chrono::milliseconds(250));
        (*stack)->runTimers();
        break;
      case 5:  // the far side answers, consumes, or half-closes
        for (auto& c : far.tcp) {
          static const uint8_t kAnswer[600] = {};
          c->write({kAnswer, size_t(far.mode) * 20});
          c->consumed(far.mode * 100);
          if (far.mode & 1) c->shutdownWrite();
        }
        break;
      case 6:  // the far side closes or aborts one
        if (!far.tcp.empty()) {
          auto& c = far.tcp[far.mode % far.tcp.size()];
          if (far.mode & 1) c->close(); else c->abort();
        }
        break;
      case 7:  // one goes away
        if (!far.udp.empty() && (far.mode & 1)) far.udp.erase(far.udp.begin());
        else if (!far.tcp.empty()) far.tcp.erase(far.tcp.begin());
        break;
    }
  }
  far.tcp.clear();
  far.udp.clear();
  return 0;
}
