#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "packets.h"

namespace orlinq::netstack {
namespace {

using testing::Ack;
using testing::bytes;
using testing::Fin;
using testing::Psh;
using testing::Rst;
using testing::Segment;
using testing::Syn;

Endpoint ep(const char* ip, uint16_t port) { return {*parseIP(ip), port}; }

struct Recorder : TcpEvents, UdpEvents {
  std::string data, datagrams;
  bool ended = false, gone = false;
  size_t sent = 0;
  void onData(std::span<const uint8_t> d) override { data.append(d.begin(), d.end()); }
  void onEnd() override { ended = true; }
  void onSent(size_t n) override { sent += n; }
  void onGone() override { gone = true; }
  void onDatagram(std::span<const uint8_t> d) override {
    datagrams.append(d.begin(), d.end()).append("|");
  }
};

class StackTest : public ::testing::Test, public StackHandler {
 protected:
  void SetUp() override {
    auto s = Stack::create(1400, *this, [this](std::span<const uint8_t> p, OutputOffload offload) {
      out_.push_back(testing::parse(offload.tcpChecksumLeft ? testing::withTcpChecksum(p) : std::vector(p.begin(), p.end())));
      segmentSizes_.push_back(offload.segmentSize);
    });
    ASSERT_TRUE(s) << s.error().text();
    stack_ = std::move(*s);
  }

  void onTcp(std::unique_ptr<TcpConnection> c) override {
    c->setEvents(&events_);
    tcp_.push_back(std::move(c));
  }
  void onUdp(std::unique_ptr<UdpFlow> f, std::span<const uint8_t> first) override {
    f->setEvents(&events_);
    firsts_.emplace_back(first.begin(), first.end());
    udp_.push_back(std::move(f));
  }

  void send(const Segment& s) { stack_->input(testing::tcpPacket(s)); }
  testing::Parsed next() {
    EXPECT_FALSE(out_.empty());
    if (out_.empty()) return {};
    auto p = out_.front();
    out_.pop_front();
    return p;
  }

  // The host's side of a handshake; returns the stack's initial sequence.
  uint32_t connect(const Endpoint& host, const Endpoint& dest, std::vector<uint8_t> synOptions = {}) {
    send({host, dest, 1000, 0, Syn, 65535, {}, std::move(synOptions)});
    auto synAck = next();
    synAck_ = synAck.segment;
    EXPECT_EQ(synAck.segment.flags, Syn | Ack);
    EXPECT_EQ(synAck.segment.from, dest);
    EXPECT_EQ(synAck.segment.to, host);
    EXPECT_EQ(synAck.segment.ack, 1001u);
    send({host, dest, 1001, synAck.segment.seq + 1, Ack});
    return synAck.segment.seq + 1;
  }

  Recorder events_;
  Segment synAck_;  // the stack's answer to the last connect()
  std::deque<testing::Parsed> out_;
  std::vector<uint16_t> segmentSizes_;  // of every packet emitted, in order
  std::vector<std::unique_ptr<TcpConnection>> tcp_;
  std::vector<std::unique_ptr<UdpFlow>> udp_;
  std::vector<std::vector<uint8_t>> firsts_;
  std::unique_ptr<Stack> stack_;
};

struct Pair {
  const char* host;
  const char* dest;
};
const Pair kPairs[] = {{"10.0.0.2", "93.184.216.34"}, {"fd00::2", "2001:db8::80"}};

TEST_F(StackTest, TakesAConnectionToAnyDestinationAndCarriesItBothWays) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    Endpoint host = ep(p.host, 40000), dest = ep(p.dest, 443);
    uint32_t seq = connect(host, dest);
    ASSERT_EQ(tcp_.size(), 1u);
    TcpConnection& c = *tcp_.back();
    EXPECT_EQ(c.local(), dest);
    EXPECT_EQ(c.remote(), host);

    send({host, dest, 1001, seq, Ack | Psh, 65535, bytes("hello")});
    EXPECT_EQ(events_.data, "hello");
    c.consumed(5);
    out_.clear();

    ASSERT_EQ(c.write(bytes("world")), 5u);
    auto data = next();
    EXPECT_EQ(data.segment.from, dest);
    EXPECT_EQ(data.segment.ack, 1006u);
    EXPECT_EQ(std::string(data.segment.payload.begin(), data.segment.payload.end()), "world");
    send({host, dest, 1006, seq + 5, Ack});
    EXPECT_EQ(events_.sent, 5u);

    // Half-close from the host, then from us.
    send({host, dest, 1006, seq + 5, Fin | Ack});
    EXPECT_TRUE(events_.ended);
    out_.clear();
    c.shutdownWrite();
    auto fin = next();
    EXPECT_TRUE(fin.segment.flags & Fin);
    tcp_.clear();
    out_.clear();
    events_ = {};
  }
}

// The shift of the window scale option among TCP options; 0 without one.
uint8_t windowShift(const std::vector<uint8_t>& options) {
  for (size_t i = 0; i < options.size() && options[i] != 0;) {
    if (options[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size() || options[i + 1] < 2) break;
    if (options[i] == 3 && options[i + 1] == 3 && i + 2 < options.size()) return options[i + 2];
    i += options[i + 1];
  }
  return 0;
}

// With a device that completes TCP sums and splits large segments, a host
// whose segment size fills the MTU gets segments as large as its window
// allows; one that asked for smaller segments gets those. Every byte
// arrives in order either way.
TEST_F(StackTest, WithOffloadAHostTakingFullSegmentsIsSentLargeOnes) {
  stack_->setOffload(true);
  stack_->setLargeSegments(true);
  uint16_t port = 41000;
  for (const Pair& p : kPairs) {
    const uint16_t full = ep(p.host, 0).addr.is4() ? 1360 : 1340;
    for (uint16_t hostMss : {full, uint16_t(1200)}) {
      SCOPED_TRACE(::testing::Message() << p.dest << " host MSS " << hostMss);
      Endpoint host = ep(p.host, port++), dest = ep(p.dest, 443);
      // MSS, and a window scale of 7: the host's window is 8 MiB.
      uint32_t seq = connect(host, dest, {2, 4, uint8_t(hostMss >> 8), uint8_t(hostMss), 1, 3, 3, 7});
      TcpConnection& c = *tcp_.back();
      out_.clear();
      segmentSizes_.clear();
      std::string data(300000, 0);
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
      std::string got;
      size_t written = 0, largest = 0;
      for (int round = 0; round < 1000 && got.size() < data.size(); ++round) {
        written += c.write({reinterpret_cast<const uint8_t*>(data.data()) + written, data.size() - written});
        ASSERT_EQ(out_.size(), segmentSizes_.size());
        for (size_t i = 0; i < out_.size(); ++i) {
          const auto& payload = out_[i].segment.payload;
          if (payload.empty()) continue;
          ASSERT_EQ(out_[i].segment.seq, seq + got.size());
          got.append(payload.begin(), payload.end());
          largest = std::max(largest, payload.size());
          if (payload.size() > full) {
            EXPECT_EQ(segmentSizes_[i], full);
          }
        }
        out_.clear();
        segmentSizes_.clear();
        send({host, dest, 1001, seq + uint32_t(got.size()), Ack, 65535});
      }
      EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, in order";
      if (hostMss == full) {
        EXPECT_GT(largest, 16u * full);
      } else {
        EXPECT_LE(largest, hostMss);
      }
      c.abort();
      out_.clear();
      segmentSizes_.clear();
    }
  }
}

// A host whose window is smaller than the large segments the stack would
// send gets what fits at once, without waiting for a timer (the test's
// clock does not move).
TEST_F(StackTest, WithOffloadASmallHostWindowIsFilledWithoutWaiting) {
  stack_->setOffload(true);
  stack_->setLargeSegments(true);
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    const uint16_t full = ep(p.host, 0).addr.is4() ? 1360 : 1340;
    Endpoint host = ep(p.host, 42000), dest = ep(p.dest, 443);
    uint32_t seq = connect(host, dest, {2, 4, uint8_t(full >> 8), uint8_t(full)});
    TcpConnection& c = *tcp_.back();
    // A window that grows to 60,000 bytes, then the host offers 5,000 at a time.
    send({host, dest, 1001, seq, Ack, 60000});
    out_.clear();
    segmentSizes_.clear();
    std::string data(120000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 241);
    std::string got;
    size_t written = 0;
    for (int round = 0; round < 200 && got.size() < data.size(); ++round) {
      written += c.write({reinterpret_cast<const uint8_t*>(data.data()) + written, data.size() - written});
      for (const auto& pk : out_) got.append(pk.segment.payload.begin(), pk.segment.payload.end());
      out_.clear();
      segmentSizes_.clear();
      send({host, dest, 1001, seq + uint32_t(got.size()), Ack, 5000});
    }
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, in order";
    c.abort();
    out_.clear();
    segmentSizes_.clear();
  }
}

// A new connection sent large segments starts, like any other, with the
// initial window of the host's own segment size (RFC 3390: 4,380 bytes for
// 1,360-byte segments), however much the relay has and however large the
// host's window: the answer comes in a few rounds, not in one burst of
// dozens of segments the host acknowledges one by one. With many
// connections opening at once such bursts overflowed the device's queue of
// the host's packets; a connection that lost all its acknowledgements then
// waited seconds for the retransmission timer.
TEST_F(StackTest, WithLargeSegmentsANewConnectionStartsWithTheHostsInitialWindow) {
  stack_->setOffload(true);
  stack_->setLargeSegments(true);
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    const uint16_t full = ep(p.host, 0).addr.is4() ? 1360 : 1340;
    Endpoint host = ep(p.host, 43000), dest = ep(p.dest, 443);
    // MSS, and a window scale of 7: the host's window is 8 MiB.
    uint32_t seq = connect(host, dest, {2, 4, uint8_t(full >> 8), uint8_t(full), 1, 3, 3, 7});
    TcpConnection& c = *tcp_.back();
    out_.clear();
    segmentSizes_.clear();
    // 64 KiB in the pieces a relay writes (a TLS record's plaintext).
    std::string data(65536, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 11 + i / 199);
    for (size_t at = 0; at < data.size(); at += 2048)
      ASSERT_EQ(c.write({reinterpret_cast<const uint8_t*>(data.data()) + at, 2048}), 2048u);
    size_t firstFlight = 0;
    for (const auto& pk : out_) firstFlight += pk.segment.payload.size();
    EXPECT_GT(firstFlight, 0u);
    EXPECT_LE(firstFlight, std::max<size_t>(2 * full, 4380)) << "sent before any acknowledgement";
    // Acknowledged as it comes, the rest follows in order.
    std::string got;
    for (int round = 0; round < 100 && got.size() < data.size(); ++round) {
      for (const auto& pk : out_) {
        ASSERT_EQ(pk.segment.seq, seq + got.size());
        got.append(pk.segment.payload.begin(), pk.segment.payload.end());
      }
      out_.clear();
      segmentSizes_.clear();
      send({host, dest, 1001, seq + uint32_t(got.size()), Ack, 65535});
    }
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, in order";
    c.abort();
    out_.clear();
    segmentSizes_.clear();
  }
}

// Segments find their own connection among many, and a connection opened
// again on the ports of one that was reset gets the segments, not the old
// one.
TEST_F(StackTest, ManyConnectionsEachGetTheirOwnSegmentsAlsoWhenReopened) {
  constexpr size_t kCount = 300;
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    for (int round = 0; round < 2; ++round) {
      std::vector<Recorder> recs(kCount);
      std::vector<uint32_t> seqs(kCount);
      const size_t first = tcp_.size();
      for (size_t i = 0; i < kCount; ++i) {
        seqs[i] = connect(ep(p.host, uint16_t(20000 + i)), ep(p.dest, uint16_t(80 + i % 3)));
        ASSERT_EQ(tcp_.size(), first + i + 1);
        tcp_.back()->setEvents(&recs[i]);
      }
      for (size_t k = 0; k < kCount; ++k) {
        const size_t i = (k * 7) % kCount;  // an order unlike the opening one
        send({ep(p.host, uint16_t(20000 + i)), ep(p.dest, uint16_t(80 + i % 3)), 1001, seqs[i], Ack | Psh, 65535,
              bytes("conn " + std::to_string(i) + " round " + std::to_string(round))});
      }
      for (size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(recs[i].data, "conn " + std::to_string(i) + " round " + std::to_string(round));
      for (size_t i = first; i < tcp_.size(); ++i) tcp_[i]->abort();  // the next round reuses the ports
      tcp_.resize(first);
      out_.clear();
    }
  }
}

TEST_F(StackTest, DataNotPassedOnClosesTheWindow) {
  // A host without window scaling gets at most 64 KiB of window; one that
  // offers it gets more, in segments as large as its offload makes them.
  // Either way the window bounds what the stack takes before data is
  // passed on, and the stack tells the host to stop.
  struct Case {
    const char* name;
    std::vector<uint8_t> synOptions;
    size_t segment, minTaken, maxTaken;
  };
  const Case cases[] = {
      {"no scaling, MTU-sized", {}, 1000, 60000, 65535},
      {"scaling, 60000-byte segments", {1, 3, 3, 7}, 60000, 128 * 1024, 1024 * 1024},
  };
  uint16_t port = 40003;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint host = ep("10.0.0.2", port++), dest = ep("203.0.113.9", 5201);
    uint32_t seq = connect(host, dest, k.synOptions);
    const uint8_t shift = windowShift(synAck_.options);
    EXPECT_EQ(shift != 0, !k.synOptions.empty());
    TcpConnection& c = *tcp_.back();
    std::vector<uint8_t> chunk(k.segment, 'x');
    uint32_t next = 1001;
    for (size_t sent = 0; sent < 2 * k.maxTaken; sent += chunk.size(), next += uint32_t(chunk.size()))
      send({host, dest, next, seq, Ack, 65535, chunk});
    const size_t taken = events_.data.size();
    EXPECT_GE(taken, k.minTaken);
    EXPECT_LE(taken, k.maxTaken);
    ASSERT_FALSE(out_.empty());
    EXPECT_LT(size_t(out_.back().segment.window) << shift, k.segment);
    EXPECT_EQ(out_.back().segment.ack - 1001, taken);

    out_.clear();
    c.consumed(taken);
    ASSERT_FALSE(out_.empty());
    // Open again: updates go out in steps of half the window (within the
    // scale's rounding); the rest comes with the next acknowledgement.
    EXPECT_GE((size_t(out_.back().segment.window) + 1) << shift, taken / 2);
    tcp_.clear();
    out_.clear();
    events_ = {};
  }
}

TEST_F(StackTest, PacketsReadTogetherAreAcknowledgedOnceAfterTheLast) {
  Endpoint host = ep("10.0.0.2", 40004), dest = ep("198.51.100.7", 8080);
  uint32_t seq = connect(host, dest);
  out_.clear();
  std::vector<uint8_t> chunk(1000, 'x');
  for (uint32_t i = 0; i < 3; ++i)
    stack_->inputHeld(testing::tcpPacket({host, dest, 1001 + 1000 * i, seq, Ack, 65535, chunk}));
  EXPECT_EQ(events_.data.size(), 3000u);
  EXPECT_TRUE(out_.empty());
  stack_->flushAcks();
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_.front().segment.flags, Ack);
  EXPECT_EQ(out_.front().segment.ack, 4001u);
  out_.clear();
  stack_->flushAcks();
  EXPECT_TRUE(out_.empty());

  // A packet on its own is a batch of one.
  send({host, dest, 4001, seq, Ack, 65535, chunk});
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_.front().segment.ack, 5001u);
}

// The 250 ms timer visits only connections with work for it, among many
// idle ones: an acknowledgement held back and not flushed goes out with the
// next run, data refused is offered again until taken, and a connection
// aborted while it had such work is left alone.
TEST_F(StackTest, TheFastTimerFindsHeldAcknowledgementsAndRefusedDataAmongIdleConnections) {
  struct Refuser : Recorder {
    bool open = false;
    bool accepting() override { return open; }
  };
  const Endpoint dest = ep("198.51.100.7", 8080);
  for (uint16_t i = 0; i < 200; ++i) connect(ep("10.0.0.2", uint16_t(45000 + i)), dest);
  Endpoint held = ep("10.0.0.2", 45100), refused = ep("10.0.0.2", 45150), gone = ep("10.0.0.2", 45199);
  Refuser refuser;
  tcp_[150]->setEvents(&refuser);
  auto tick = [&] {
    Stack::advanceClock(std::chrono::milliseconds(250));
    stack_->runTimers();
  };
  tick();  // anything left from the handshakes
  out_.clear();

  const std::vector<uint8_t> chunk(1000, 'x');
  const uint32_t seq = synAck_.seq + 1;  // every connection's, the clock having stood still
  send({refused, dest, 1001, seq, Ack | Psh, 65535, bytes("later")});  // flushes what is held
  EXPECT_TRUE(refuser.data.empty());
  stack_->inputHeld(testing::tcpPacket({held, dest, 1001, seq, Ack, 65535, chunk}));
  stack_->inputHeld(testing::tcpPacket({gone, dest, 1001, seq, Ack, 65535, chunk}));
  tcp_[199]->abort();
  out_.clear();

  tick();
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_.front().segment.to, held);
  EXPECT_EQ(out_.front().segment.ack, 2001u);
  out_.clear();
  tick();
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(refuser.data.empty());

  refuser.open = true;
  tick();
  EXPECT_EQ(refuser.data, "later");
  tcp_[150]->setEvents(&events_);
  tcp_.clear();
  out_.clear();
}

TEST_F(StackTest, ALargeSegmentAheadOfAGapKeepsItsBufferUntilTheGapFills) {
  Endpoint host = ep("10.0.0.2", 40005), dest = ep("198.51.100.7", 8080);
  uint32_t seq = connect(host, dest);
  const size_t n = 30000;
  auto inBuffer = [&](uint32_t at, char fill) {
    auto packet = testing::tcpPacket({host, dest, at, seq, Ack, 65535, std::vector<uint8_t>(n, fill)});
    InputBufferPtr b = stack_->inputBuffer();
    std::memcpy(inputBytes(*b), packet.data(), packet.size());
    stack_->inputHeld(std::move(b), packet.size());
  };
  inBuffer(1001 + n, 'b');  // held by the stack, out of order
  EXPECT_TRUE(events_.data.empty());
  inBuffer(1001, 'a');  // may reuse only buffers the stack is done with
  stack_->flushAcks();
  EXPECT_EQ(events_.data, std::string(n, 'a') + std::string(n, 'b'));
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.back().segment.ack, 1001 + 2 * n);
}

TEST_F(StackTest, KeepaliveReapsAHostThatVanishedAndKeepsOneThatAnswers) {
  // Each case: whether the host answers the probes. Both connections are
  // idle and open; only the silent one ends, reset, after 60 s idle and
  // three probes 10 s apart.
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    Endpoint host = ep("10.0.0.2", answers ? 40010 : 40011), dest = ep("198.51.100.7", 22);
    uint32_t seq = connect(host, dest);
    out_.clear();
    int probes = 0;
    bool reset = false;
    for (int step = 0; step < 4 * 150 && !reset; ++step) {
      Stack::advanceClock(std::chrono::milliseconds(250));
      stack_->runTimers();
      while (!out_.empty()) {
        auto p = next();
        if (p.segment.flags & Rst) {
          reset = true;
          break;
        }
        EXPECT_EQ(p.segment.seq, seq - 1) << "a keepalive probe";
        EXPECT_TRUE(p.segment.payload.empty());
        ++probes;
        if (answers) send({host, dest, 1001, seq, Ack});
      }
      if (step == 4 * 59) {
        EXPECT_EQ(probes, 0) << "probed before 60 s idle";
      }
    }
    EXPECT_EQ(reset, !answers);
    EXPECT_EQ(events_.gone, !answers);
    EXPECT_EQ(tcp_.back()->open(), answers);
    EXPECT_GE(probes, answers ? 2 : 3);  // an answer restarts the 60 s
    tcp_.clear();
    out_.clear();
    events_ = {};
  }
}

TEST_F(StackTest, TimersFireOnTimeForEachOfManyIdleConnections) {
  // 300 connections, each idle from its own moment in the first 25 s (a
  // byte from its host then), whose hosts then fall silent: each is probed
  // three times and reset 90 s after its last byte, at the same 500 ms tick
  // as lwIP's walk over every connection would, wherever it sits among the
  // others. Two more, idle 30 s, are then given work: data the host never
  // acknowledges is retransmitted within the first RTO and then with a
  // growing interval; a close the host answers goes to TIME-WAIT, which
  // ends 120 s after the connection's last segment before the close (lwIP
  // stops counting segments once closed for receiving): a host's ACK gets
  // nothing before, a reset after.
  constexpr uint16_t kCount = 300, kBase = 30000;
  constexpr size_t kRetransmitting = 0, kTimeWait = 1;
  const Endpoint dest = ep("198.51.100.7", 443);
  auto host = [&](size_t i) { return ep("10.0.0.2", uint16_t(kBase + i)); };
  std::vector<uint32_t> seqs;
  for (size_t i = 0; i < kCount; ++i) seqs.push_back(connect(host(i), dest));
  out_.clear();

  int64_t now = 0;  // ms since the connections opened
  std::vector<int64_t> lastByte(kCount, 0), resetAt(kCount, -1);
  std::vector<int> probes(kCount, 0);
  std::vector<int64_t> sentAt;  // the unacknowledged data, each time it is sent
  int64_t timeWaitFrom = -1, timeWaitEnd = -1;
  const std::vector<uint8_t> data = bytes("unacknowledged");

  auto drain = [&] {
    while (!out_.empty()) {
      auto p = next();
      const size_t i = size_t(p.segment.to.port - kBase);
      ASSERT_LT(i, kCount);
      if (p.segment.flags & Rst) {
        if (resetAt[i] < 0) resetAt[i] = now;
      } else if (i == kRetransmitting && !p.segment.payload.empty()) {
        EXPECT_EQ(p.segment.payload, data);
        EXPECT_EQ(p.segment.seq, seqs[i]);
        sentAt.push_back(now);
      } else if (i == kTimeWait && (p.segment.flags & Fin)) {
        // The host acknowledges our FIN and sends its own: TIME-WAIT.
        send({host(i), dest, 1001, p.segment.seq + 1, Ack | Fin});
        timeWaitFrom = now;
      } else if (p.segment.payload.empty() && p.segment.seq == seqs[i] - 1) {
        ++probes[i];
      }
    }
  };
  drain();
  while (now < 160000) {
    if (now == 30000) {
      ASSERT_EQ(tcp_[kRetransmitting]->write(data), data.size());
      tcp_[kTimeWait]->close();
      drain();
    }
    if (now < 25000) {
      for (size_t i = 2 + size_t(now / 250) % 100; i < kCount; i += 100) {
        if (lastByte[i] != 0 || now == 0) continue;
        send({host(i), dest, 1001, seqs[i], Ack | Psh, 65535, bytes("x")});
        lastByte[i] = now;
      }
    }
    if (timeWaitFrom >= 0 && (now == 119000 || now == 120750)) {
      send({host(kTimeWait), dest, 1002, seqs[kTimeWait] + 1, Ack});
      if (!out_.empty() && (out_.back().segment.flags & Rst)) timeWaitEnd = now;
      out_.clear();
    }
    now += 250;
    Stack::advanceClock(std::chrono::milliseconds(250));
    stack_->runTimers();
    drain();
  }

  for (size_t i = 2; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probes[i], 3);
    EXPECT_GT(resetAt[i], lastByte[i] + 90000);
    EXPECT_LE(resetAt[i], lastByte[i] + 90500);
    EXPECT_FALSE(tcp_[i]->open());
  }
  ASSERT_GE(sentAt.size(), 4u);
  EXPECT_EQ(sentAt[0], 30000);
  EXPECT_LE(sentAt[1], 33500) << "first retransmission";
  for (size_t k = 2; k < 4; ++k) EXPECT_GT(sentAt[k] - sentAt[k - 1], sentAt[k - 1] - sentAt[k - 2]) << k;
  ASSERT_GE(timeWaitFrom, 0);
  EXPECT_EQ(timeWaitEnd, 120750) << "silent at 119 s, a reset at 120.75 s";
  tcp_.clear();
  out_.clear();
}

TEST_F(StackTest, AHostAcknowledgingAZeroWindowProbeOfTheLastByteKeepsTheConnection) {
  // The host's window is closed: one byte waits, and the persist timer
  // sends it as a probe. The host acknowledges it with its window still
  // closed: nothing is left to probe with, and the stack carries on (it
  // stopped on an lwIP assertion in the timer).
  Endpoint host = ep("10.0.0.2", 40020), dest = ep("198.51.100.7", 80);
  uint32_t seq = connect(host, dest);
  send({host, dest, 1001, seq, Ack | Psh, 65535, bytes("a")});
  send({host, dest, 1002, seq, Ack, 0});  // a later segment: the window shrinks
  out_.clear();
  ASSERT_EQ(tcp_.back()->write(bytes("x")), 1u);
  EXPECT_TRUE(out_.empty()) << "nothing sent into a closed window";
  bool probed = false;
  for (int step = 0; step < 40 && !probed; ++step) {
    Stack::advanceClock(std::chrono::milliseconds(250));
    stack_->runTimers();
    for (; !out_.empty(); out_.pop_front()) probed |= out_.front().segment.payload == bytes("x");
  }
  ASSERT_TRUE(probed);
  send({host, dest, 1002, seq + 1, Ack, 0});
  for (int step = 0; step < 40; ++step) {
    Stack::advanceClock(std::chrono::milliseconds(250));
    stack_->runTimers();
  }
  ASSERT_TRUE(tcp_.back()->open());
  out_.clear();
  send({host, dest, 1002, seq + 1, Ack, 65535});
  ASSERT_EQ(tcp_.back()->write(bytes("yz")), 2u);
  auto p = next();
  EXPECT_EQ(p.segment.seq, seq + 1);
  EXPECT_EQ(p.segment.payload, bytes("yz"));
}

TEST_F(StackTest, AbortResetsTheHostsConnection) {
  Endpoint host = ep("10.0.0.2", 40001), dest = ep("198.51.100.7", 80);
  connect(host, dest);
  ASSERT_EQ(tcp_.size(), 1u);
  tcp_.back()->abort();
  auto rst = next();
  EXPECT_TRUE(rst.segment.flags & Rst);
  EXPECT_EQ(rst.segment.from, dest);
  EXPECT_FALSE(tcp_.back()->open());
}

TEST_F(StackTest, AResetFromTheHostEndsTheConnection) {
  Endpoint host = ep("10.0.0.2", 40002), dest = ep("198.51.100.7", 80);
  uint32_t seq = connect(host, dest);
  send({host, dest, 1001, seq, Rst | Ack});
  EXPECT_TRUE(events_.gone);
  EXPECT_FALSE(tcp_.back()->open());
}

TEST_F(StackTest, EachUdpFlowGetsItsOwnEndpointsAndAnswersFromTheDestination) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    Endpoint a = ep(p.host, 5000), b = ep(p.host, 5001), dest = ep(p.dest, 53);
    stack_->input(testing::udpPacket(a, dest, bytes("q1")));
    stack_->input(testing::udpPacket(b, dest, bytes("q2")));
    stack_->input(testing::udpPacket(a, dest, bytes("q3")));
    ASSERT_EQ(udp_.size(), 2u);
    EXPECT_EQ(udp_[0]->local(), dest);
    EXPECT_EQ(udp_[0]->remote(), a);
    EXPECT_EQ(udp_[1]->remote(), b);
    EXPECT_EQ(std::string(firsts_[0].begin(), firsts_[0].end()), "q1");
    EXPECT_EQ(std::string(firsts_[1].begin(), firsts_[1].end()), "q2");
    EXPECT_EQ(events_.datagrams, "q3|");

    ASSERT_TRUE(udp_[1]->send(bytes("answer")));
    auto answer = next();
    EXPECT_FALSE(answer.tcp);
    EXPECT_EQ(answer.segment.from, dest);
    EXPECT_EQ(answer.segment.to, b);
    EXPECT_EQ(std::string(answer.segment.payload.begin(), answer.segment.payload.end()), "answer");

    // A closed flow's next datagram starts a new one.
    udp_.erase(udp_.begin());
    stack_->input(testing::udpPacket(a, dest, bytes("q4")));
    EXPECT_EQ(udp_.size(), 2u);
    udp_.clear();
    firsts_.clear();
    events_ = {};
  }
}

TEST_F(StackTest, AFragmentedDatagramKeepsItsPortAndItsFlow) {
  // Reassembled datagrams used to open a flow to a port read from freed
  // memory, a new flow for each one.
  uint32_t id = 7;
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.dest);
    Endpoint host = ep(p.host, 5353), dest = ep(p.dest, 5353);
    std::vector<uint8_t> payload(2000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    for (int round = 0; round < 2; ++round) {
      payload[0] = uint8_t('a' + round);
      auto whole = testing::udpPacket(host, dest, payload);
      auto parts = testing::fragments(whole, 1232, id++);
      ASSERT_EQ(parts.size(), 2u);
      for (const auto& f : parts) stack_->input(f);
    }
    ASSERT_EQ(udp_.size(), 1u);
    EXPECT_EQ(udp_[0]->local(), dest);
    EXPECT_EQ(udp_[0]->remote(), host);
    payload[0] = 'a';
    EXPECT_EQ(firsts_[0], payload);
    payload[0] = 'b';
    EXPECT_EQ(events_.datagrams, std::string(payload.begin(), payload.end()) + "|");
    udp_.clear();
    firsts_.clear();
    events_ = {};
  }
}

TEST_F(StackTest, DestinationsNotServedAreDroppedBeforeAnyConnectionOrFlow) {
  stack_->setOwnAddresses({*parseIP("10.0.0.2"), *parseIP("fd00::2")});
  struct Case {
    const char* host;
    const char* dest;
    bool served;
  };
  const Case cases[] = {
      {"10.0.0.2", "127.0.0.1", false},     {"10.0.0.2", "127.255.0.9", false},
      {"10.0.0.2", "0.0.0.0", false},       {"10.0.0.2", "0.1.2.3", false},
      {"10.0.0.2", "224.0.0.251", false},   {"10.0.0.2", "239.255.255.250", false},
      {"10.0.0.2", "255.255.255.255", false}, {"10.0.0.2", "169.254.169.254", false},
      {"10.0.0.3", "10.0.0.2", false},      {"fd00::2", "::1", false},
      {"fd00::2", "::", false},             {"fd00::2", "ff02::1", false},
      {"fd00::2", "ff05::fb", false},       {"fd00::2", "fe80::1", false},
      {"fd00::2", "febf::1", false},        {"fd00::3", "fd00::2", false},
      {"fd00::2", "::ffff:127.0.0.1", false}, {"fd00::2", "::ffff:10.0.0.2", false},
      {"10.0.0.2", "126.255.255.255", true}, {"10.0.0.2", "169.255.0.1", true},
      {"10.0.0.2", "223.255.255.255", true}, {"10.0.0.2", "10.0.0.3", true},
      {"fd00::2", "::2", true},              {"fd00::2", "fec0::1", true},
  };
  uint16_t port = 41000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dest);
    Endpoint host = ep(k.host, port++), dest = ep(k.dest, 80);
    send({host, dest, 1000, 0, Syn});
    stack_->input(testing::udpPacket(host, dest, bytes("q")));
    EXPECT_EQ(out_.size(), k.served ? 1u : 0u);  // the SYN-ACK
    EXPECT_EQ(udp_.size(), k.served ? 1u : 0u);
    out_.clear();
    udp_.clear();
    firsts_.clear();
  }
}

// Packets forwarded from VMs, containers or a hotspot's clients were not
// made by this host: a wrong sum drops them. A large segment whose sums the
// host left to offload is taken unchecked.
TEST_F(StackTest, PacketsWithWrongChecksumsAreDropped) {
  Endpoint host4 = ep("10.0.0.2", 42000), dest4 = ep("198.51.100.7", 53);
  Endpoint host6 = ep("fd00::2", 42000), dest6 = ep("2001:db8::53", 53);
  auto flip = [](std::vector<uint8_t> p, size_t at) {
    p[at] ^= 0x40;
    return p;
  };
  const size_t v4 = 20, v6 = 40;  // header lengths
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool taken;
  };
  std::vector<Case> cases = {
      {"udp, wrong sum", flip(testing::udpPacket(host4, dest4, bytes("q")), v4 + 6), false},
      {"udp over IPv6, wrong sum", flip(testing::udpPacket(host6, dest6, bytes("q")), v6 + 6), false},
      {"tcp SYN, wrong sum", flip(testing::tcpPacket({host4, dest4, 1000, 0, Syn}), v4 + 16), false},
      {"tcp SYN over IPv6, wrong sum", flip(testing::tcpPacket({host6, dest6, 1000, 0, Syn}), v6 + 16), false},
      {"IPv4 header, wrong sum", flip(testing::udpPacket(host4, dest4, bytes("q")), 10), false},
      {"udp, no sum (IPv4 allows it)", testing::udpPacket(host4, dest4, bytes("q")), true},
  };
  cases.back().packet[v4 + 6] = cases.back().packet[v4 + 7] = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    stack_->input(k.packet);
    EXPECT_EQ(out_.size() + udp_.size(), k.taken ? 1u : 0u);
    out_.clear();
    udp_.clear();
    firsts_.clear();
  }

  // Large segments: the host's own (sum left to offload) and another's. A
  // host's segment just over the MTU (two on the wire, the second short,
  // as the host's stack often sends one) is small enough to be copied, and
  // its sum is left to offload all the same: dropping it cost a
  // retransmission every few hundred KiB and held single uploads to a
  // fraction of the link.
  uint16_t port = 42001;
  for (size_t size : {size_t(20000), size_t(1520)}) {
    for (bool left : {true, false}) {
      SCOPED_TRACE(::testing::Message() << size << (left ? " bytes, left to offload" : " bytes, wrong"));
      Endpoint host = ep("10.0.0.2", port++), dest = ep("198.51.100.7", 8080);
      uint32_t seq = connect(host, dest);
      out_.clear();
      auto packet = flip(testing::tcpPacket({host, dest, 1001, seq, Ack, 65535, std::vector<uint8_t>(size, 'x')}),
                         v4 + 16);
      InputBufferPtr b = stack_->inputBuffer();
      std::memcpy(inputBytes(*b), packet.data(), packet.size());
      stack_->inputHeld(std::move(b), packet.size(), left);
      EXPECT_EQ(events_.data.size(), left ? size : 0u);
      tcp_.clear();
      out_.clear();
      events_ = {};
    }
  }
}

TEST_F(StackTest, OnlyOneStackAtATime) {
  auto second = Stack::create(1400, *this, [](std::span<const uint8_t>, OutputOffload) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "netstack: a stack exists already");
}

}  // namespace
}  // namespace orlinq::netstack
