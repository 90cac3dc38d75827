// Packets from the device through the stack into the data path's relays,
// with far sides that live in this process: the TCP and UDP relays open,
// sniff, carry bytes both ways, meet their caps and deadlines, and end.
// Nothing leaves the process: every relay goes through a VLESS outbound
// (plain, or with the Vision flow), and openFarStream() below hands each a
// far stream that echoes (after the VLESS response header), stays silent,
// refuses to open, or says what the script gives it.
//
// The input is a script. Its first byte chooses the limits (caps of a few
// relays, a small upload budget, deadlines of zero or of an hour: the
// relays' timers run on the loop's steady clock, so a deadline is either
// due at the next turn of the loop or never) and the sniffers. Then steps:
// one byte of action, then its arguments. The host's TCP segments and UDP
// datagrams are made here with valid sums and, for TCP, the sequence
// numbers the stack expects, so that connections are established and carry
// data; raw packets (any bytes) go in too.
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "netstack/stack.h"
#include "proxy/datapath/context.h"
#include "proxy/datapath/tcp_relay.h"
#include "proxy/datapath/udp_relay.h"
#include "proxy/stream/far_streams.h"
#include "proxy/stream/tls_client.h"

namespace {

using namespace orlinq;
using namespace orlinq::proxy;

struct Script {
  const uint8_t* data;
  size_t size, at = 0;
  bool done() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::span<const uint8_t> s(data + at, n);
    at += n;
    return s;
  }
};

// A far stream without a network. Every handler runs later on the loop, as
// a socket's would.
class FakeFar final : public FarStream, RecordBypass {
 public:
  enum class Mode { Echo, Silent, Refuse, Scripted };
  FakeFar(asio::io_context& io, Mode mode, bool holdWrites)
      : io_(io), mode_(mode), holdWrites_(holdWrites) {}

  void start(Handler done) override {
    if (mode_ == Mode::Silent) {
      starting_ = std::move(done);
    } else if (mode_ == Mode::Refuse) {
      post(std::move(done), Error("far: refused"));
    } else {
      post(std::move(done), {});
    }
  }
  ReadResult readSome(std::span<uint8_t> into) override {
    if (failed_) return ReadResult::failed("far: failed");
    if (at_ < in_.size()) {
      size_t n = std::min(into.size(), in_.size() - at_);
      std::memcpy(into.data(), in_.data() + at_, n);
      at_ += n;
      if (at_ == in_.size()) in_.clear(), at_ = 0;
      return ReadResult::data(n);
    }
    return ended_ ? ReadResult::end() : ReadResult::blocked();
  }
  void waitReadable(Handler ready) override {
    if (closed_) return post(std::move(ready), Error("far: closed"));
    readable_ = std::move(ready);
    if (at_ < in_.size() || ended_ || failed_) wake();
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    if (closed_ || failed_) return post(std::move(done), Error("far: closed"));
    written_ += bytes.size();
    if (mode_ == Mode::Echo) {
      if (!responded_) feed(std::array<uint8_t, 2>{0, 0});  // VLESS response, no addons
      responded_ = true;
      feed(bytes);
    }
    if (holdWrites_) {
      held_.push_back(std::move(done));
    } else {
      post(std::move(done), {});
    }
  }
  void shutdownSend() override {
    if (mode_ == Mode::Echo) end();
  }
  void close() override {
    closed_ = true;
    if (starting_) post(std::exchange(starting_, nullptr), Error("far: closed"));
    if (readable_) post(std::exchange(readable_, nullptr), Error("far: closed"));
    for (auto& h : held_) post(std::move(h), Error("far: closed"));
    held_.clear();
  }

  // Vision switches to raw records: here every byte is already raw.
  RecordBypass* recordBypass() override { return this; }
  void sendRaw() override {}
  void receiveRaw() override {}

  // What the script makes the far side do.
  void feed(std::span<const uint8_t> bytes) {
    if (in_.size() > (1u << 20)) return;  // a far side the relay does not read
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    wake();
  }
  void end() {
    ended_ = true;
    wake();
  }
  void fail() {
    failed_ = true;
    wake();
  }
  void finishStart(bool ok) {
    if (starting_) post(std::exchange(starting_, nullptr), ok ? Status() : Status(Error("far: timed out")));
  }
  void releaseWrites() {
    for (auto& h : held_) post(std::move(h), {});
    held_.clear();
  }

 private:
  void wake() {
    if (readable_) post(std::exchange(readable_, nullptr), {});
  }
  void post(Handler h, Status st) {
    asio::post(io_, [h = std::move(h), st = std::move(st)] { h(st); });
  }

  asio::io_context& io_;
  const Mode mode_;
  const bool holdWrites_;
  Handler starting_, readable_;
  std::vector<Handler> held_;
  std::vector<uint8_t> in_;
  size_t at_ = 0;
  size_t written_ = 0;
  bool responded_ = false, ended_ = false, failed_ = false, closed_ = false;
};

// What the next far stream does, and every one made in this run.
struct Fars {
  FakeFar::Mode mode = FakeFar::Mode::Echo;
  bool holdWrites = false;
  std::vector<std::weak_ptr<FakeFar>> made;
  FakeFar* pick(uint8_t n) {
    std::erase_if(made, [](auto& w) { return w.expired(); });
    if (made.empty()) return nullptr;
    return made[n % made.size()].lock().get();
  }
} fars;

// The data path's side of the stack: each connection and flow gets a
// relay, after the least recently active one is ended when a cap is met
// (as DataPath does).
struct Handler final : netstack::StackHandler {
  Context& ctx;
  explicit Handler(Context& c) : ctx(c) {}
  void makeRoom(RelayTable& table, const IPAddr& source, bool tcp) {
    const Limits& l = ctx.limits;
    Relay* victim = table.victimFor(source, tcp ? l.tcpRelays : l.udpRelays,
                                    tcp ? l.tcpRelaysPerSource : l.udpRelaysPerSource);
    if (victim) victim->evict();
  }
  void onTcp(std::unique_ptr<netstack::TcpConnection> c) override {
    makeRoom(ctx.tcpRelays, c->remote().addr, true);
    const OutboundPlan& out = ctx.route(c->local().addr);
    TcpRelay::start(ctx, std::move(c), out);
  }
  void onUdp(std::unique_ptr<netstack::UdpFlow> f, std::span<const uint8_t> first) override {
    makeRoom(ctx.udpRelays, f->remote().addr, false);
    const OutboundPlan& out = ctx.route(f->local().addr);
    UdpRelay::start(ctx, std::move(f), out, first);
  }
};

// The host: a few TCP connections and UDP flows, each numbered; for TCP the
// next sequence number the stack expects and the next it sends, read from
// the stack's output.
constexpr uint16_t kMtu = 1400;
const IPAddr kHosts[] = {*parseIP("10.0.0.2"), *parseIP("10.0.0.3"), *parseIP("fd00::2")};
const IPAddr kDestinations[] = {*parseIP("198.18.0.1"), *parseIP("198.18.1.1"),
                                *parseIP("2001:db8::1"), *parseIP("2001:db8:1::1")};
const uint16_t kPorts[] = {80, 443, 53, 5353};

struct HostTcp {
  uint32_t sendNext = 1000;  // ours
  uint32_t ackNext = 0;      // theirs, from the stack's last segment
};
std::map<uint32_t, HostTcp> hostTcp;  // by the host's port

uint32_t sumBytes(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() & 1) sum += uint32_t(b.back()) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// An IP packet around `l4` (its sum field at `sumAt`), from `src` to `dst`.
std::vector<uint8_t> ipPacket(const IPAddr& src, const IPAddr& dst, uint8_t proto,
                              std::vector<uint8_t> l4, size_t sumAt) {
  uint32_t pseudo = sumBytes({src.bytes(), src.size()}) + sumBytes({dst.bytes(), dst.size()}) +
                    proto + uint32_t(l4.size());
  put16(&l4[sumAt], fold(sumBytes(l4, pseudo)));
  std::vector<uint8_t> p(src.is4() ? 20 : 40);
  if (src.is4()) {
    p[0] = 0x45, p[8] = 64, p[9] = proto;
    put16(&p[2], uint32_t(p.size() + l4.size()));
    std::memcpy(&p[12], src.bytes(), 4), std::memcpy(&p[16], dst.bytes(), 4);
    put16(&p[10], fold(sumBytes(p)));
  } else {
    p[0] = 0x60, p[6] = proto, p[7] = 64;
    put16(&p[4], uint32_t(l4.size()));
    std::memcpy(&p[8], src.bytes(), 16), std::memcpy(&p[24], dst.bytes(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// Host flow `f`: its address, port and destination.
struct HostFlow {
  IPAddr host, destination;
  uint16_t hostPort, port;
};
HostFlow flowOf(uint8_t f) {
  const IPAddr& host = kHosts[f % 3];
  const IPAddr* d = &kDestinations[(f >> 2) % 2 + (host.is4() ? 0 : 2)];
  return {host, *d, uint16_t(40000 + (f & 31)), kPorts[(f >> 5) % 4]};
}

std::vector<uint8_t> payload(Script& s) {
  uint8_t l = s.byte();
  if (!(l & 0x80)) {
    auto b = s.bytes(l);
    return {b.begin(), b.end()};
  }
  // a large one, of one byte repeated
  return std::vector<uint8_t>(std::min<size_t>((l & 0x7f) * 64u, kMtu - 60), s.byte());
}

std::vector<uint8_t> tcpSegment(Script& s) {
  HostFlow f = flowOf(s.byte());
  uint8_t flags = s.byte();
  std::vector<uint8_t> data = payload(s);
  HostTcp& t = hostTcp[f.hostPort];
  std::vector<uint8_t> l4(20);
  put16(&l4[0], f.hostPort), put16(&l4[2], f.port);
  put32(&l4[4], t.sendNext), put32(&l4[8], t.ackNext);
  l4[12] = 5 << 4;
  // SYN, FIN, RST, ACK; a closed window on demand
  l4[13] = (flags & 0x07) | 0x10 * ((flags & 0x08) == 0 || (flags & 0x02) == 0);
  if (l4[13] & 0x02) l4[13] &= uint8_t(~0x10), data.clear();
  put16(&l4[14], flags & 0x40 ? 0 : 65535);
  l4.insert(l4.end(), data.begin(), data.end());
  t.sendNext += uint32_t(data.size()) + ((l4[13] & 0x03) != 0);
  return ipPacket(f.host, f.destination, 6, std::move(l4), 16);
}

std::vector<uint8_t> udpDatagram(Script& s) {
  HostFlow f = flowOf(s.byte());
  std::vector<uint8_t> data = payload(s);
  std::vector<uint8_t> l4(8);
  put16(&l4[0], f.hostPort), put16(&l4[2], f.port), put16(&l4[4], uint32_t(8 + data.size()));
  l4.insert(l4.end(), data.begin(), data.end());
  return ipPacket(f.host, f.destination, 17, std::move(l4), 6);
}

// Reads the stack's TCP segments toward the host: what to acknowledge.
void output(std::span<const uint8_t> p) {
  if (p.size() > kMtu || p.size() < 20) __builtin_trap();
  const uint8_t version = p[0] >> 4;
  size_t header;
  uint8_t proto;
  if (version == 4) {
    if (size_t(p[2] << 8 | p[3]) != p.size()) __builtin_trap();
    header = (p[0] & 15) * 4u, proto = p[9];
  } else if (version == 6) {
    if (p.size() < 40 || size_t(p[4] << 8 | p[5]) + 40 != p.size()) __builtin_trap();
    header = 40, proto = p[6];
  } else {
    __builtin_trap();
  }
  if (proto != 6 || p.size() < header + 20) return;
  const uint8_t* tcp = p.data() + header;
  const size_t len = p.size() - header - (tcp[12] >> 4) * 4u;
  const uint8_t flags = tcp[13];
  auto it = hostTcp.find(uint32_t(tcp[2] << 8 | tcp[3]));
  if (it == hostTcp.end()) return;
  it->second.ackNext = get32(tcp + 4) + uint32_t(len) + ((flags & 0x03) != 0);
  if (flags & 0x10) it->second.sendNext = get32(tcp + 8);
}

Plan planOf(uint8_t config) {
  Plan plan;
  plan.logLevel = LogLevel::None;
  TunPlan tun;
  tun.mtu = kMtu;
  tun.sniff = config & 1;
  tun.sniffHttp = tun.sniffTls = tun.sniffQuic = true;
  plan.tun = tun;
  OutboundPlan plain{.tag = "plain", .kind = OutboundPlan::Kind::Vless};
  plain.vless.address = *parseIP("192.0.2.1");
  plain.vless.port = 443;
  OutboundPlan vision = plain;
  vision.tag = "vision";
  vision.vless.flow = Flow::Vision;
  plan.outbounds = {plain, vision};
  // the second destination of each family goes with Vision
  plan.rules.push_back({{*parsePrefix("198.18.1.0/24"), *parsePrefix("2001:db8:1::/48")}, 1});
  return plan;
}

Limits limitsOf(uint8_t config) {
  Limits l;
  if (config & 2) {  // caps that bite
    l.tcpRelays = 4, l.tcpRelaysPerSource = 3, l.udpRelays = 4, l.udpRelaysPerSource = 3;
    l.udpNewPerSecond = 6, l.queuedUp = 4096;
  }
  using std::chrono::milliseconds;
  const milliseconds never = std::chrono::hours(1);
  l.open = config & 4 ? milliseconds(0) : never;
  l.tcpIdle = config & 8 ? milliseconds(0) : never;
  l.udpIdle = l.dnsIdle = config & 16 ? milliseconds(0) : never;
  return l;
}

}  // namespace

namespace orlinq::proxy {

std::shared_ptr<FarStream> openFarStream(Context& ctx, const OutboundPlan&, const netstack::Endpoint&) {
  auto far = std::make_shared<FakeFar>(ctx.io, fars.mode, fars.holdWrites);
  fars.made.push_back(far);
  return far;
}

// No outbound here has TLS: the context's map of TLS clients stays empty,
// and their code is not linked.
TlsClient::~TlsClient() = default;

}  // namespace orlinq::proxy

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s{data, size};
  const uint8_t config = s.byte();
  const Plan plan = planOf(config);
  asio::io_context io;
  Context ctx(io, plan, nullptr, limitsOf(config));
  Handler handler(ctx);
  fars = {};
  hostTcp.clear();
  auto stack = netstack::Stack::create(kMtu, handler,
                                       [](std::span<const uint8_t> p, netstack::OutputOffload) { output(p); });
  if (!stack) __builtin_trap();
  (*stack)->setOwnAddresses({*parseIP("10.0.0.1"), *parseIP("fd00::1")});
  while (!s.done()) {
    const uint8_t action = s.byte();
    const uint8_t arg = action >> 4;
    switch (action & 15) {
      case 0:
        (*stack)->input(tcpSegment(s));
        break;
      case 1:
        (*stack)->inputHeld(tcpSegment(s));
        break;
      case 2:
        (*stack)->input(udpDatagram(s));
        break;
      case 3: {  // any bytes; the sums left to offload or not
        uint16_t n = uint16_t(s.byte() << 8 | s.byte());
        auto raw = s.bytes(n);
        netstack::InputBufferPtr b = (*stack)->inputBuffer();
        std::memcpy(netstack::inputBytes(*b), raw.data(), std::min(raw.size(), netstack::kInputBufferSize));
        (*stack)->inputHeld(std::move(b), std::min(raw.size(), netstack::kInputBufferSize), arg & 1);
        break;
      }
      case 4:
        (*stack)->flushAcks();
        break;
      case 5:  // time passes for the stack
        netstack::Stack::advanceClock(std::chrono::milliseconds(250));
        (*stack)->runTimers();
        break;
      case 6:  // the loop turns
        io.poll();
        io.restart();
        break;
      case 7:  // what the next far streams do
        fars.mode = FakeFar::Mode(arg & 3);
        fars.holdWrites = arg & 4;
        break;
      case 8:  // a far side sends
        if (FakeFar* f = fars.pick(arg)) f->feed(payload(s));
        break;
      case 9:
        if (FakeFar* f = fars.pick(arg)) f->end();
        break;
      case 10:
        if (FakeFar* f = fars.pick(arg)) f->fail();
        break;
      case 11:
        if (FakeFar* f = fars.pick(arg)) f->finishStart(arg & 1);
        break;
      case 12:
        if (FakeFar* f = fars.pick(arg)) f->releaseWrites();
        break;
      case 13:  // a far side answers VLESS for the UDP flows it carries
        if (FakeFar* f = fars.pick(arg)) {
          std::vector<uint8_t> frame = {0, 0};
          std::vector<uint8_t> d = payload(s);
          frame.push_back(uint8_t(d.size() >> 8)), frame.push_back(uint8_t(d.size()));
          frame.insert(frame.end(), d.begin(), d.end());
          f->feed(frame);
        }
        break;
      default:
        break;
    }
  }
  // As the data path stops: every relay ends on the loop, what is pending
  // runs, then the stack goes.
  io.poll();
  io.restart();
  auto relays = std::move(ctx.relays);
  for (auto& [_, relay] : relays) relay->shutdown();
  relays.clear();
  io.run();
  ctx.relays.clear();
  (*stack).reset();
  return 0;
}
