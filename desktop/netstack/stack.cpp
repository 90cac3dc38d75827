#include "netstack/stack.h"

#include <atomic>
#include <cstring>

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/prot/ip6.h>
#include <lwip/prot/udp.h>
#include <lwip/udp.h>

#include "netstack/destination.h"
#include "netstack/lwip_glue.h"

namespace {
std::atomic<int64_t> clockAhead{0};  // milliseconds; Stack::advanceClock
}

// lwIP's clock (NO_SYS): milliseconds from any fixed point.
extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + clockAhead);
}

namespace orlinq::netstack {
namespace {

std::atomic<bool> stackExists{false};
bool lwipInitialised = false;  // lwip_init() runs once per process

// Packets up to this size are copied into a pbuf of their own; larger ones
// (the host's large TCP segments) stay in the buffer they were read into.
constexpr size_t kSmallPacket = 2048;
constexpr size_t kSpareInput = 64;
Stack* liveStack = nullptr;  // the one Stack, whose spare buffers take freed ones

// Whether every IPv6 extension header the packet declares before its
// transport header is there whole. lwIP reads an extension header's first
// two bytes before it checks that the header fits: a packet that ends where
// one should start made it read past the packet (found by fuzzing).
bool extensionHeadersFit(std::span<const uint8_t> packet) {
  if (packet[0] >> 4 != 6) return true;
  uint8_t next = packet[6];
  size_t at = 40;
  while (next == 0 || next == 43 || next == 44 || next == 60) {  // hop-by-hop, routing, fragment, options
    if (packet.size() < at + 8) return false;
    const size_t length = next == 44 ? 8 : 8 * (1 + size_t(packet[at + 1]));
    next = packet[at];
    at += length;
  }
  return true;
}

}  // namespace

// Reused rather than allocated for each packet: a fresh 64 KiB allocation,
// freed a moment later, had the allocator return and fault in pages all
// the time.
struct InputBuffer {
  pbuf_custom custom;  // first: lwIP's pbuf is its start
  alignas(8) uint8_t data[kInputBufferSize];
};

void InputBufferFree::operator()(InputBuffer* b) const { delete b; }
uint8_t* inputBytes(InputBuffer& b) { return b.data; }
InputBufferPtr newInputBuffer() { return InputBufferPtr(new InputBuffer); }

struct StackGlue {
  static err_t init(netif* n) {
    auto* s = static_cast<Stack*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'u';
    n->mtu = s->mtu_;
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = NETIF_FLAG_LINK_UP | NETIF_FLAG_ACCEPT_ANY;
    return ERR_OK;
  }

  static err_t emit(netif* n, pbuf* p) {
    auto* s = static_cast<Stack*>(n->state);
    const auto* ip = static_cast<const uint8_t*>(p->payload);
    const bool v6 = p->len >= 40 && ip[0] >> 4 == 6;
    const bool tcp = v6 ? ip[6] == IP6_NEXTH_TCP : p->len >= 20 && ip[9] == IP_PROTO_TCP;
    OutputOffload offload;
    offload.tcpChecksumLeft = s->offload_ && tcp;
    if (p->tot_len > s->mtu_) {
      // Only a connection given a larger segment size (accept()) sends
      // these: its host takes segments of the MTU's size, without options.
      if (!offload.tcpChecksumLeft) return ERR_BUF;
      offload.segmentSize = static_cast<uint16_t>(s->mtu_ - (v6 ? 40 : 20) - TCP_HLEN);
    }
    if (!p->next) {
      s->output_({ip, p->len}, offload);
    } else {
      pbuf_copy_partial(p, s->scratch_.get(), p->tot_len, 0);
      s->output_({s->scratch_.get(), p->tot_len}, offload);
    }
    return ERR_OK;
  }
  static void freeInput(pbuf* p) { giveBack(reinterpret_cast<InputBuffer*>(p)); }
  static void giveBack(InputBuffer* b) {
    if (liveStack && liveStack->spareInput_.size() < kSpareInput) {
      liveStack->spareInput_.push_back(b);
      return;
    }
    delete b;
  }

  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }

  static err_t accept(void* arg, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto* s = static_cast<Stack*>(arg);
    if (s->offload_ && s->largeSegments_) {
      // A host whose segment size fills the MTU (lwIP took the smaller of
      // its MSS option and the MTU's) is sent up to 64 KiB at a time, a
      // whole number of its segments, which the device splits.
      const u16_t full = static_cast<u16_t>(s->mtu_ - (IP_IS_V6(&pcb->remote_ip) ? 40 : 20) - TCP_HLEN);
      if (pcb->mss == full) pcb->mss = static_cast<u16_t>((0xffff - 40 - TCP_HLEN) / full * full);
    }
    (void)TcpConnection::abortedInCallback(nullptr);  // clears the mark
    s->handler_.onTcp(std::unique_ptr<TcpConnection>(new TcpConnection(pcb)));
    // The handler may have dropped or aborted the connection.
    return TcpConnection::abortedInCallback(pcb) ? ERR_ABRT : ERR_OK;
  }

  // A datagram of a flow not seen before: a PCB of its own, connected to the
  // host's end and bound to the destination, takes this and later ones.
  static void udpFirst(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t fromPort) {
    auto* s = static_cast<Stack*>(arg);
    // The UDP header sits just in front of the payload in the first pbuf
    // (lwIP checked it is whole there). lwIP's pointer to the next header
    // cannot be used: after reassembly it still points into the last
    // fragment, which is gone.
    if (pbuf_add_header_force(p, UDP_HLEN) != 0) {
      pbuf_free(p);
      return;
    }
    const auto* udpHeader = static_cast<const uint8_t*>(p->payload);
    uint16_t destPort = static_cast<uint16_t>(udpHeader[2] << 8 | udpHeader[3]);
    pbuf_remove_header(p, UDP_HLEN);
    ip_addr_t dest;
    ip_addr_copy(dest, *ip_current_dest_addr());
    udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&dest));
    if (!pcb) {
      pbuf_free(p);
      return;
    }
    ip_addr_copy(pcb->local_ip, dest);
    pcb->local_port = destPort;
    pcb->netif_idx = netif_get_index(s->netif_.get());
    if (udp_connect(pcb, from, fromPort) != ERR_OK) {
      udp_remove(pcb);
      pbuf_free(p);
      return;
    }
    std::unique_ptr<UdpFlow> flow(
        new UdpFlow(pcb, {fromLwip(dest), destPort}, {fromLwip(*from), fromPort}));
    std::unique_ptr<uint8_t[]> copy;
    std::span<const uint8_t> first;
    if (p->next) {
      copy.reset(new uint8_t[p->tot_len]);
      pbuf_copy_partial(p, copy.get(), p->tot_len, 0);
      first = {copy.get(), p->tot_len};
    } else {
      first = {static_cast<const uint8_t*>(p->payload), p->len};
    }
    s->handler_.onUdp(std::move(flow), first);
    pbuf_free(p);
  }
};

Stack::Stack(uint16_t mtu, StackHandler& handler, Output output)
    : mtu_(mtu), handler_(handler), output_(std::move(output)), netif_(new netif{}),
      scratch_(new uint8_t[0xffff]) {}

namespace {
// The sums lwIP makes and checks: with offload, the device completes TCP's.
u16_t checksumFlags(bool offload) {
  return offload ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP : NETIF_CHECKSUM_ENABLE_ALL;
}
}  // namespace

void Stack::setOffload(bool on) {
  offload_ = on;
  NETIF_SET_CHECKSUM_CTRL(netif_.get(), checksumFlags(on));
}

Result<std::unique_ptr<Stack>> Stack::create(uint16_t mtu, StackHandler& handler, Output output) {
  if (mtu < 1280) return Error("netstack: mtu below 1280");
  if (stackExists.exchange(true)) return Error("netstack: a stack exists already");
  std::unique_ptr<Stack> s(new Stack(mtu, handler, std::move(output)));
  liveStack = s.get();
  if (auto st = s->start(); !st) return st.error();
  return s;
}

Status Stack::start() {
  if (!lwipInitialised) {
    lwip_init();
    lwipInitialised = true;
  }
  if (!netif_add_noaddr(netif_.get(), this, StackGlue::init, ip_input)) {
    netif_.reset();
    return Error("netstack: cannot add the interface");
  }
  netif_set_default(netif_.get());
  netif_set_up(netif_.get());

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return Error("netstack: out of memory");
  tcp_bind_netif(pcb, netif_.get());
  if (tcp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
    tcp_abort(pcb);
    return Error("netstack: cannot bind the listener");
  }
  listener_ = tcp_listen(pcb);
  if (!listener_) {
    tcp_abort(pcb);
    return Error("netstack: cannot listen");
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, StackGlue::accept);

  udpCatchAll_ = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (!udpCatchAll_) return Error("netstack: out of memory");
  udp_bind_netif(udpCatchAll_, netif_.get());
  if (udp_bind(udpCatchAll_, IP_ANY_TYPE, 0) != ERR_OK) return Error("netstack: cannot bind udp");
  udp_recv(udpCatchAll_, StackGlue::udpFirst, this);
  return {};
}

Stack::~Stack() {
  // Connections still held by lwIP alone (closing, or in TIME-WAIT) are
  // reset, so that nothing of this stack stays in lwIP's global lists.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  if (udpCatchAll_) udp_remove(udpCatchAll_);
  if (listener_) tcp_close(listener_);
  if (netif_) netif_remove(netif_.get());
  liveStack = nullptr;
  for (InputBuffer* b : spareInput_) delete b;
  stackExists = false;
}

void Stack::input(std::span<const uint8_t> packet) {
  inputHeld(packet);
  flushAcks();
}

void Stack::flushAcks() {
  // A connection holding an acknowledgement back is on the fast timer's
  // list (lwip/fast_timer.c): with thousands of connections, walking them
  // all after every batch cost more than the acknowledgements. tcp_output()
  // only emits packets (into output_): the list stays as it is.
  orlinq_tcp_fast_each([](tcp_pcb* pcb) {
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) return;
    if (pcb->flags & TF_ACK_DELAY) {
      tcp_ack_now(pcb);
      tcp_output(pcb);
    }
  });
}

InputBufferPtr Stack::inputBuffer() {
  if (spareInput_.empty()) return newInputBuffer();
  InputBufferPtr b(spareInput_.back());
  spareInput_.pop_back();
  return b;
}

void Stack::inputHeld(std::span<const uint8_t> packet) {
  if (packet.size() <= kSmallPacket) return inputSmall(packet);
  if (packet.size() > 0xffff) return;
  InputBufferPtr b = inputBuffer();
  std::memcpy(b->data, packet.data(), packet.size());
  inputHeld(std::move(b), packet.size());
}

void Stack::inputHeld(InputBufferPtr buffer, size_t size, bool sumsLeftToOffload) {
  if (size <= kSmallPacket) {
    // The host's segments just over the MTU are copied too, and their
    // sums are as unfinished as those of larger ones.
    inputSmall({buffer->data, size}, sumsLeftToOffload);
    StackGlue::giveBack(buffer.release());
    return;
  }
  if (size > 0xffff || !served({buffer->data, size})) {
    StackGlue::giveBack(buffer.release());
    return;
  }
  InputBuffer* b = buffer.release();
  b->custom.custom_free_function = StackGlue::freeInput;
  pbuf* p = pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(size), PBUF_REF, &b->custom, b->data,
                                0xffff);
  if (!p) return StackGlue::giveBack(b);
  feed(p, sumsLeftToOffload);
}

void Stack::inputSmall(std::span<const uint8_t> packet, bool sumsLeftToOffload) {
  if (!served(packet)) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  feed(p, sumsLeftToOffload);
}

// With the checks off for this packet alone when the host left its sums to
// offload.
void Stack::feed(pbuf* p, bool sumsLeftToOffload) {
  if (sumsLeftToOffload)
    NETIF_SET_CHECKSUM_CTRL(netif_.get(), checksumFlags(offload_) & ~NETIF_CHECKSUM_CHECK_IP &
                                              ~NETIF_CHECKSUM_CHECK_TCP & ~NETIF_CHECKSUM_CHECK_UDP);
  if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
  if (sumsLeftToOffload) NETIF_SET_CHECKSUM_CTRL(netif_.get(), checksumFlags(offload_));
}

// Anything not IP, for a destination the stack does not serve, or with
// IPv6 extension headers cut short.
bool Stack::served(std::span<const uint8_t> packet) const {
  auto dest = packetDestination(packet);
  return dest && servedDestination(*dest, own_) && extensionHeadersFit(packet);
}

void Stack::advanceClock(std::chrono::milliseconds by) { clockAhead += by.count(); }

std::chrono::milliseconds Stack::runTimers() {
  sys_check_timeouts();
  u32_t next = sys_timeouts_sleeptime();
  if (next == SYS_TIMEOUTS_SLEEPTIME_INFINITE) next = 1000;
  return std::chrono::milliseconds(next);
}

}  // namespace orlinq::netstack
