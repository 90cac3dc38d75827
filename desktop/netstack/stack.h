// A userspace TCP/IP stack (lwIP) over one point-to-point interface that
// takes every TCP connection and UDP flow the host sends into it, whatever
// the destination. The caller feeds it the IP packets read from the device,
// writes out the packets it emits, and drives its timers.
//
// lwIP keeps global state and is not thread-safe: at most one Stack exists
// at a time, and it and every connection and flow it made are used from one
// thread only. Its connections and flows are destroyed before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "netstack/endpoint.h"
#include "netstack/tcp.h"
#include "netstack/udp.h"

struct netif;
struct tcp_pcb;
struct udp_pcb;
struct pbuf;

namespace orlinq::netstack {

// A buffer the device reads one packet into. Handed to Stack::inputHeld(),
// it is the stack's: a large packet stays in it, not copied, while lwIP
// holds it, and the buffer then joins the stack's spare ones.
struct InputBuffer;
struct InputBufferFree {
  void operator()(InputBuffer* b) const;
};
using InputBufferPtr = std::unique_ptr<InputBuffer, InputBufferFree>;
constexpr size_t kInputBufferSize = 65536 + 256;
uint8_t* inputBytes(InputBuffer& b);
// A new buffer; from any thread.
InputBufferPtr newInputBuffer();

// What the stack hands over. Both are called from inside input().
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // A connection the host opened (handshake done). The handler owns it and
  // must give it its events before returning.
  virtual void onTcp(std::unique_ptr<TcpConnection> connection) = 0;
  // The first datagram of a new flow. The handler owns the flow and must
  // give it its events before returning; later datagrams go to them.
  virtual void onUdp(std::unique_ptr<UdpFlow> flow, std::span<const uint8_t> first) = 0;
};

// What a packet from the stack leaves to the device (Stack::setOffload()).
struct OutputOffload {
  bool tcpChecksumLeft = false;  // a TCP packet whose checksum field is empty
  uint16_t segmentSize = 0;      // a TCP segment larger than the MTU: the host's segment size
};

class Stack {
 public:
  // Receives one IP packet to write to the device; it is valid only during
  // the call.
  using Output = std::function<void(std::span<const uint8_t> packet, OutputOffload offload)>;

  // Fails when another Stack exists.
  static Result<std::unique_ptr<Stack>> create(uint16_t mtu, StackHandler& handler, Output output);
  // Resets every connection still open, through `output`: what it writes
  // into must outlive the stack.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One IP packet (IPv4 or IPv6) from the device, up to 64 KiB: a TCP
  // segment the host made larger than the MTU (offload) is taken whole.
  // Packets with a wrong checksum are dropped. Anything not IP, or for a destination
  // not served (setOwnAddresses()), is dropped.
  // The acknowledgement the host's data earns goes out before it returns.
  void input(std::span<const uint8_t> packet);
  // The same for one packet of several read together: the acknowledgements
  // they earn wait for flushAcks(), so that the host gets one per connection
  // for the whole batch rather than one for every second segment. lwIP's
  // fast timer sends any left waiting.
  void inputHeld(std::span<const uint8_t> packet);
  // The same for the `size` bytes in `buffer`, which the stack takes.
  // `sumsLeftToOffload`: the host made this packet and left its sums for
  // offload to fill in (tun::Packet), so they are not checked.
  void inputHeld(InputBufferPtr buffer, size_t size, bool sumsLeftToOffload = false);
  void flushAcks();
  // A spare buffer for the next packet, or a new one.
  InputBufferPtr inputBuffer();

  // The adapter's own addresses, which the stack does not serve as
  // destinations (nor loopback, unspecified, multicast or link-local ones:
  // such packets are dropped as they come in).
  void setOwnAddresses(std::vector<IPAddr> own) { own_ = std::move(own); }

  // Runs the protocol timers that are due; returns how long until the next.
  // A connection whose host end stays silent is probed after 60 s and
  // reset (onGone) when three probes 10 s apart go unanswered.
  std::chrono::milliseconds runTimers();
  // Moves the stack's clock forward, for tests of its timers. lwIP runs a
  // late periodic timer once, not once per period missed: advance in steps
  // no longer than 250 ms, each followed by runTimers().
  static void advanceClock(std::chrono::milliseconds by);

  uint16_t mtu() const { return mtu_; }

  // For a device that completes TCP checksums and splits TCP segments
  // larger than the MTU (tun::Device::completesTcpSegments): TCP packets
  // leave with their checksums empty. Before any input.
  void setOffload(bool on);
  // With offload, also: a connection whose host takes segments as large as
  // the MTU allows is sent segments of up to 64 KiB, each a whole number of
  // the host's; lwIP's work and the writes into the device per byte toward
  // the host drop by that factor. A new connection still starts with the
  // initial window of the host's segment size (initial-window.patch).
  void setLargeSegments(bool on) { largeSegments_ = on; }

 private:
  Stack(uint16_t mtu, StackHandler& handler, Output output);
  Status start();
  void inputSmall(std::span<const uint8_t> packet, bool sumsLeftToOffload = false);
  void feed(pbuf* p, bool sumsLeftToOffload);
  bool served(std::span<const uint8_t> packet) const;

  friend struct StackGlue;
  uint16_t mtu_;
  StackHandler& handler_;
  Output output_;
  std::unique_ptr<netif> netif_;
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udpCatchAll_ = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;  // one outgoing packet, made contiguous
  bool offload_ = false;
  bool largeSegments_ = false;
  // Input buffers lwIP is done with, kept for reuse.
  std::vector<InputBuffer*> spareInput_;
  std::vector<IPAddr> own_;
};

}  // namespace orlinq::netstack
