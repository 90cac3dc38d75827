// The data path over a scripted packet exchange: no interface, no traffic
// beyond loopback.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "netstack/tests/packets.h"
#include "proxy/datapath/data_path.h"
#include "proxy/datapath/down_budget.h"
#include "proxy/proxy.h"
#include "proxy/tests/test_documents.h"

namespace orlinq::proxy {
namespace {

namespace pk = netstack::testing;

// Hands out the packets given and pushed, then waits until closed; keeps
// what is written to it.
class ScriptedDevice final : public tun::Device {
 public:
  explicit ScriptedDevice(std::vector<std::vector<uint8_t>> in) : in_(std::move(in)) {}

  Result<std::size_t> read(std::span<tun::Packet> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !in_.empty(); });
    if (closed_) return Error("device closed");
    size_t n = 0;
    for (; n < in_.size() && n < out.size(); ++n) {
      std::copy(in_[n].begin(), in_[n].end(), out[n].data);
      out[n].size = in_[n].size();
    }
    in_.erase(in_.begin(), in_.begin() + n);
    return n;
  }
  Status write(std::span<const tun::Packet> packets) override {
    std::lock_guard lock(mu_);
    for (const auto& p : packets) {
      written_.emplace_back(p.data, p.data + p.size);
      if (reader_) readAtOnce(written_.back());
    }
    cv_.notify_all();
    return {};
  }
  // From now on the host end `host` of a connection to `dest`, whose next
  // sequence number is `seq`, acknowledges every segment as it comes: a
  // host that reads at once.
  void readAtOnce(const netstack::Endpoint& host, const netstack::Endpoint& dest, uint32_t seq) {
    std::lock_guard lock(mu_);
    reader_ = Reader{host, dest, seq, std::nullopt, 0};
  }
  // The bytes that host acknowledged so far.
  size_t readBytes() {
    std::lock_guard lock(mu_);
    return reader_ ? reader_->read : 0;
  }
  int mtu() const override { return 1400; }
  Result<std::string> name() const override { return std::string("scripted"); }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void push(std::vector<uint8_t> packet) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // Waits for the first packet written; empty when none came in time.
  std::vector<uint8_t> firstWritten() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !written_.empty(); });
    return written_.empty() ? std::vector<uint8_t>{} : written_.front();
  }
  // The highest acknowledgement written to `to`.
  uint32_t highestAck(const netstack::Endpoint& to) {
    std::lock_guard lock(mu_);
    uint32_t ack = 0;
    for (const auto& w : written_) {
      auto p = pk::parse(w);
      if (p.tcp && p.segment.to == to && (p.segment.flags & pk::Ack)) ack = std::max(ack, p.segment.ack);
    }
    return ack;
  }
  // Waits for a TCP segment written with `flags` among its flags, to `to`
  // when given.
  std::optional<pk::Segment> waitFor(uint8_t flags, std::chrono::seconds within) {
    return waitFor(std::nullopt, flags, within);
  }
  std::optional<pk::Segment> waitFor(std::optional<netstack::Endpoint> to, uint8_t flags,
                                     std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    std::optional<pk::Segment> found;
    cv_.wait_for(lock, within, [&] {
      for (const auto& w : written_) {
        auto p = pk::parse(w);
        if (p.tcp && (p.segment.flags & flags) == flags && (!to || p.segment.to == *to))
          found = p.segment;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  struct Reader {
    netstack::Endpoint host, dest;
    uint32_t seq;
    std::optional<uint32_t> next;  // the next byte expected toward the host
    size_t read = 0;
  };
  void readAtOnce(const std::vector<uint8_t>& packet) {
    auto p = pk::parse(packet);
    if (!p.tcp || p.segment.to != reader_->host || p.segment.payload.empty()) return;
    const uint32_t start = p.segment.seq, end = start + static_cast<uint32_t>(p.segment.payload.size());
    if (!reader_->next) reader_->next = start;
    if (start != *reader_->next) return;  // a retransmission, or out of order
    reader_->next = end;
    reader_->read += p.segment.payload.size();
    in_.push_back(pk::tcpPacket({.from = reader_->host, .to = reader_->dest, .seq = reader_->seq,
                                 .ack = end, .flags = pk::Ack, .window = 65535}));
  }
  std::optional<Reader> reader_;           // guarded by mu_
  std::vector<std::vector<uint8_t>> in_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                       // guarded by mu_
  std::vector<std::vector<uint8_t>> written_;  // guarded by mu_
};

// The plain document with its VLESS outbound at `port` on loopback, with
// these stream settings (the full document's REALITY when empty).
std::string outboundAt(uint16_t port, const std::string& stream) {
  std::string doc = stream.empty() ? testutil::fullDocument() : testutil::plainDocument();
  const std::string from = R"("address":"203.0.113.10","port":443)";
  doc.replace(doc.find(from), from.size(), R"("address":"127.0.0.1","port":)" + std::to_string(port));
  if (!stream.empty()) {
    size_t at = doc.find(R"("streamSettings":)");
    size_t end = doc.find(R"(,{"tag":"direct")") - 1;  // the outbound's closing brace
    doc.replace(at, end - at, R"("streamSettings":)" + stream);
  }
  return doc;
}

// Stopping resets the connections the stack still holds; those resets are
// produced while the data path is being torn down, and must find it whole
// (the sanitizer builds catch the writes into freed memory this once made).
TEST(DataPath, StopsWithAConnectionStillOpening) {
  asio::io_context io;
  asio::ip::tcp::acceptor server(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto config = readConfig(outboundAt(server.local_endpoint().port(), R"({"network":"tcp"})"));
  ASSERT_TRUE(config) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan) << plan.error().text();

  const netstack::Endpoint host{*parseIP("169.254.10.2"), 40000}, dest{*parseIP("192.0.2.1"), 80};
  ScriptedDevice device({pk::tcpPacket({.from = host, .to = dest, .seq = 1000, .flags = pk::Syn})});
  auto dp = DataPath::start(*plan, device, {});
  ASSERT_TRUE(dp) << dp.error().text();

  const auto reply = device.firstWritten();
  ASSERT_FALSE(reply.empty()) << "the SYN was not answered";
  const auto answer = pk::parse(reply).segment;
  EXPECT_EQ(answer.to, host);
  EXPECT_EQ(answer.ack, 1001u);
  dp->reset();
}

// A server that accepts connections and never sends a byte; keeps what each
// connection it saw closed had sent.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool waitClosed(size_t n, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return closed_.size() >= n; });
  }
  bool waitAccepted(int n, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return accepted_ >= n; });
  }
  // Connections that have sent something.
  bool waitSpoken(int n, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return spoken_ >= n; });
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      {
        std::lock_guard lock(mu_);
        ++accepted_;
        cv_.notify_all();
      }
      drain(socket, std::make_shared<Received>());
      accept();
    });
  }
  struct Received {
    std::array<uint8_t, 4096> buffer;
    std::string bytes;
  };
  void drain(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<Received> r) {
    s->async_read_some(asio::buffer(r->buffer), [this, s, r](const asio::error_code& ec, size_t n) {
      if (!ec) {
        if (r->bytes.empty()) {
          std::lock_guard lock(mu_);
          ++spoken_;
          cv_.notify_all();
        }
        r->bytes.append(reinterpret_cast<const char*>(r->buffer.data()), n);
        return drain(s, r);
      }
      std::lock_guard lock(mu_);
      closed_.push_back(r->bytes);
      cv_.notify_all();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;                // guarded by mu_
  int spoken_ = 0;                  // guarded by mu_
  std::vector<std::string> closed_;  // guarded by mu_
};

// A far side that accepts TCP and then says nothing pins no relay: the
// opening deadline ends one whose handshake never finishes (tls, ws,
// reality), the idle deadline one that is open once connected (tcp). Either
// way the host's connection is reset and the server's socket closed. The
// deadline that is not meant to bite is far beyond the wait.
TEST(DataPath, AFarSideThatNeverAnswersIsReleasedByADeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string stream;
    Limits limits;
  };
  const Case cases[] = {
      {"tcp", R"({"network":"tcp"})", {.open = 60s, .tcpIdle = 300ms}},
      {"tls", R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test"}})",
       {.open = 300ms, .tcpIdle = 60s, .udpIdle = 60s, .dnsIdle = 60s}},
      {"ws", R"({"network":"ws","wsSettings":{"path":"/ws"}})", {.open = 300ms, .tcpIdle = 60s, .udpIdle = 60s, .dnsIdle = 60s}},
      {"reality", "", {.open = 300ms, .tcpIdle = 60s, .udpIdle = 60s, .dnsIdle = 60s}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SilentServer server;
    auto config = readConfig(outboundAt(server.port(), k.stream));
    ASSERT_TRUE(config) << config.error().text();
    auto plan = build(*config);
    ASSERT_TRUE(plan) << plan.error().text();

    const netstack::Endpoint host{*parseIP("169.254.10.2"), 40000}, dest{*parseIP("192.0.2.1"), 80};
    ScriptedDevice device({pk::tcpPacket({.from = host, .to = dest, .seq = 1000, .flags = pk::Syn})});
    auto dp = DataPath::start(*plan, device, {}, k.limits);
    ASSERT_TRUE(dp) << dp.error().text();
    auto synAck = device.waitFor(pk::Syn | pk::Ack, 5s);
    ASSERT_TRUE(synAck) << "the SYN was not answered";
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1001, .ack = synAck->seq + 1,
                               .flags = pk::Ack | pk::Psh, .payload = pk::bytes("GET / HTTP/1.1\r\n")}));
    EXPECT_TRUE(device.waitFor(pk::Rst, 20s)) << "the host's connection was not reset";
    EXPECT_TRUE(server.waitClosed(1, 20s)) << "the server's connection was not closed";

    // A UDP flow over the server is held to the same opening deadline
    // (plain TCP opens at once: its flow lives until idle).
    if (k.limits.open < 1s) {
      device.push(pk::udpPacket({*parseIP("169.254.10.2"), 5000}, {*parseIP("192.0.2.1"), 53},
                                pk::bytes("q")));
      EXPECT_TRUE(server.waitClosed(2, 20s)) << "the flow's connection was not closed";
    }
    dp->reset();
  }
}


// Whether a VLESS request (in what a server received) is for `address`.
bool isFor(const std::string& received, const char* address) {
  const IPAddr a = *parseIP(address);
  return received.find(std::string(reinterpret_cast<const char*>(a.bytes()), a.size())) != std::string::npos;
}

// One more UDP flow than a cap allows ends the least recently active one
// (its stream to the server closes); the flow's next datagram opens it
// again. The caps count in total and per host address.
TEST(DataPath, UdpFlowsBeyondACapEndTheLeastRecentlyActive) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Limits limits;
    std::vector<const char*> sources;  // one flow each, in order, to 192.0.2.<i+1>
    const char* evicted;               // the destination whose flow ends
  };
  const Case cases[] = {
      {"total", {.udpRelays = 3, .udpRelaysPerSource = 3},
       {"169.254.10.2", "169.254.10.3", "169.254.10.2", "169.254.10.3"}, "192.0.2.2"},
      {"per source", {.udpRelays = 10, .udpRelaysPerSource = 2},
       {"169.254.10.2", "169.254.10.3", "169.254.10.3", "169.254.10.2", "169.254.10.2"}, "192.0.2.4"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SilentServer server;
    auto config = readConfig(outboundAt(server.port(), R"({"network":"tcp"})"));
    ASSERT_TRUE(config) << config.error().text();
    auto plan = build(*config);
    ASSERT_TRUE(plan) << plan.error().text();
    ScriptedDevice device({});
    auto dp = DataPath::start(*plan, device, {}, k.limits);
    ASSERT_TRUE(dp) << dp.error().text();

    auto datagram = [&](size_t i, const char* source) {
      const netstack::Endpoint from{*parseIP(source), 5000},
          to{*parseIP("192.0.2." + std::to_string(i + 1)), 53};
      device.push(pk::udpPacket(from, to, pk::bytes("q")));
    };
    // The first flow stays active: the next one of its source goes first.
    for (size_t i = 0; i + 1 < k.sources.size(); ++i) {
      datagram(i, k.sources[i]);
      ASSERT_TRUE(server.waitSpoken(int(i) + 1, 5s));
      datagram(0, k.sources[0]);
    }
    EXPECT_TRUE(server.closed().empty());
    datagram(k.sources.size() - 1, k.sources.back());
    ASSERT_TRUE(server.waitClosed(1, 5s));
    ASSERT_EQ(server.closed().size(), 1u);
    EXPECT_TRUE(isFor(server.closed()[0], k.evicted));

    // Opened again by its next datagram.
    const int before = int(k.sources.size());
    const size_t again = std::string(k.evicted).back() - '1';
    datagram(again, k.sources[again]);
    EXPECT_TRUE(server.waitAccepted(before + 1, 5s));
    dp->reset();
  }
}

// New UDP flows from one host address are limited per second: the
// datagrams of more are dropped, and another address is not held back.
TEST(DataPath, NewUdpFlowsPastTheRateOfOneSourceAreDropped) {
  using namespace std::chrono_literals;
  SilentServer server;
  auto config = readConfig(outboundAt(server.port(), R"({"network":"tcp"})"));
  ASSERT_TRUE(config) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan) << plan.error().text();
  auto datagram = [](const char* source, int i) {
    return pk::udpPacket({*parseIP(source), 5000}, {*parseIP("192.0.2." + std::to_string(i)), 53},
                         pk::bytes("q"));
  };
  // All read at once, well inside one second.
  ScriptedDevice device({datagram("169.254.10.2", 1), datagram("169.254.10.2", 2),
                         datagram("169.254.10.2", 3), datagram("169.254.10.2", 4),
                         datagram("169.254.10.3", 5)});
  auto dp = DataPath::start(*plan, device, {}, {.udpNewPerSecond = 2});
  ASSERT_TRUE(dp) << dp.error().text();
  ASSERT_TRUE(server.waitSpoken(3, 5s));
  EXPECT_FALSE(server.waitAccepted(4, 1s));
  dp->reset();
}

// A cap ends relays whose far side never answered before any that did (a
// flood of connections nobody answers then ends its own), each kind least
// recently active first; per source, only that source's.
TEST(RelayTable, EndsTheUnansweredFirstThenTheLeastRecentlyActive) {
  RelayTable t;
  Relay* r[4];
  for (uintptr_t i = 0; i < 4; ++i) r[i] = reinterpret_cast<Relay*>(i + 1);  // identities only
  const IPAddr a = *parseIP("10.0.0.2"), b = *parseIP("::ffff:10.0.0.3");
  RelayTable::Handle h[4] = {t.add(r[0], a), t.add(r[1], a), t.add(r[2], b), t.add(r[3], b)};
  EXPECT_EQ(t.victimFor(a, 5, 3), nullptr);
  t.answered(h[0]);
  t.touch(h[1]);  // waiting, least recent first: 2, 3, 1
  EXPECT_EQ(t.victimFor(a, 4, 10), r[2]);
  EXPECT_EQ(t.victimFor(a, 10, 2), r[1]);
  EXPECT_EQ(t.victimFor(*parseIP("10.0.0.3"), 10, 2), r[2]);  // the same source, unmapped
  for (int i : {1, 2, 3}) t.answered(h[i]);
  t.touch(h[0]);  // all answered: 1, 2, 3, 0
  EXPECT_EQ(t.victimFor(a, 4, 10), r[1]);
  EXPECT_EQ(t.victimFor(b, 10, 3), nullptr);
  t.remove(h[1]);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.victimFor(a, 10, 1), r[0]);
}

// The same for TCP: the least recently active connection is reset.
TEST(DataPath, TcpConnectionsBeyondACapResetTheLeastRecentlyActive) {
  using namespace std::chrono_literals;
  SilentServer server;
  auto config = readConfig(outboundAt(server.port(), R"({"network":"tcp"})"));
  ASSERT_TRUE(config) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan) << plan.error().text();
  ScriptedDevice device({});
  auto dp = DataPath::start(*plan, device, {}, {.tcpRelays = 2});
  ASSERT_TRUE(dp) << dp.error().text();

  const netstack::Endpoint dest{*parseIP("192.0.2.1"), 80};
  auto open = [&](uint16_t port) {
    const netstack::Endpoint host{*parseIP("169.254.10.2"), port};
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1000, .flags = pk::Syn}));
    auto synAck = device.waitFor(host, pk::Syn | pk::Ack, 5s);
    ASSERT_TRUE(synAck);
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1001, .ack = synAck->seq + 1,
                               .flags = pk::Ack | pk::Psh, .payload = pk::bytes("hi")}));
  };
  // Each connection's bytes reach the server before the next opens, so
  // the first is the least recently active (an accept alone comes before
  // the relay writes, and a loaded machine could reorder the writes).
  open(40001);
  ASSERT_TRUE(server.waitSpoken(1, 5s));
  open(40002);
  ASSERT_TRUE(server.waitSpoken(2, 5s));
  open(40003);
  EXPECT_TRUE(device.waitFor(netstack::Endpoint{*parseIP("169.254.10.2"), 40001}, pk::Rst, 5s));
  ASSERT_TRUE(server.waitClosed(1, 5s));
  EXPECT_FALSE(device.waitFor(netstack::Endpoint{*parseIP("169.254.10.2"), 40002}, pk::Rst, 0s));
  dp->reset();
}

// Bytes the host sent that no far side has taken count against one budget
// for all relays; past it the stack takes no more and the host's windows
// close. Here the far stream never opens (a TLS server that says nothing),
// so all the host sends is held.
TEST(DataPath, HeldHostBytesStopAtTheBudget) {
  using namespace std::chrono_literals;
  SilentServer server;
  auto config = readConfig(outboundAt(
      server.port(), R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test"}})"));
  ASSERT_TRUE(config) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan) << plan.error().text();
  ScriptedDevice device({});
  const size_t budget = 32 * 1024, segment = 1000, sent = 200 * segment;
  auto dp = DataPath::start(*plan, device, {}, {.queuedUp = budget});
  ASSERT_TRUE(dp) << dp.error().text();

  const netstack::Endpoint host{*parseIP("169.254.10.2"), 40001}, dest{*parseIP("192.0.2.1"), 443};
  device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1000, .flags = pk::Syn,
                             .options = {1, 3, 3, 7}}));  // window scaling: 256 KiB of window
  auto synAck = device.waitFor(host, pk::Syn | pk::Ack, 5s);
  ASSERT_TRUE(synAck);
  for (uint32_t at = 0; at < sent; at += segment)
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1001 + at, .ack = synAck->seq + 1,
                               .flags = pk::Ack, .window = 65535,
                               .payload = std::vector<uint8_t>(segment, 'x')}));
  // Every segment has been taken in once a later connection is answered;
  // then the held acknowledgements go out within 10 ms.
  const netstack::Endpoint other{*parseIP("169.254.10.2"), 40002};
  device.push(pk::tcpPacket({.from = other, .to = dest, .seq = 1000, .flags = pk::Syn}));
  ASSERT_TRUE(device.waitFor(other, pk::Syn | pk::Ack, 5s));
  std::this_thread::sleep_for(200ms);
  const uint32_t taken = device.highestAck(host) - 1001;
  EXPECT_GE(taken, budget);
  EXPECT_LE(taken, budget + 2 * segment);
  dp->reset();
}

// The budget toward the hosts: anyone up to three quarters, then each
// relay up to its share of the last quarter split over the relay cap,
// never past the whole.
TEST(DownBudget, FillsThreeQuartersThenOnlyUpToEachShare) {
  DownBudget b(1000, 5);  // shares of 50
  EXPECT_EQ(b.share(), 50u);
  EXPECT_EQ(b.allowance(0), 750u);
  b.hold(700);  // one relay holds 700
  EXPECT_EQ(b.allowance(0), 50u);
  EXPECT_EQ(b.allowance(700), 50u);
  b.hold(50);  // 750
  EXPECT_EQ(b.allowance(750), 0u);
  EXPECT_EQ(b.allowance(0), 50u);
  EXPECT_EQ(b.allowance(20), 30u);
  for (int relay = 0; relay < 4; ++relay) b.hold(50);  // the other four, each its share
  EXPECT_EQ(b.held(), 950u);
  EXPECT_EQ(b.allowance(0), 50u);  // a sixth relay's share is there too
  b.hold(50);
  EXPECT_EQ(b.allowance(0), 0u);
  EXPECT_EQ(b.allowance(10), 0u);
  b.release(30);  // a host read 30 of its relay's 50
  EXPECT_EQ(b.allowance(20), 30u);
  EXPECT_EQ(b.peak(), 1000u);
}

// A far server that answers every VLESS connection with the response
// header and then sends without end, as fast as it is read.
class FloodServer {
 public:
  FloodServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FloodServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto request = std::make_shared<std::array<uint8_t, 512>>();
      socket->async_read_some(asio::buffer(*request), [this, socket, request](const asio::error_code& ec, size_t) {
        if (ec) return;
        const uint8_t response[2] = {0, 0};
        asio::write(*socket, asio::buffer(response));
        send(socket);
      });
      accept();
    });
  }
  void send(std::shared_ptr<asio::ip::tcp::socket> s) {
    asio::async_write(*s, asio::buffer(chunk_), [this, s](const asio::error_code& ec, size_t) {
      if (!ec) send(s);
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 * 1024, 'd');
  std::thread thread_;
};

// Bytes toward the hosts count against one budget for all relays until the
// hosts acknowledge them. Eight hosts that never read could each have the
// stack's 256 KiB send buffer filled; under a 512 KiB budget they hold no
// more than it together, and a ninth host that reads at once still gets
// megabytes meanwhile, its share (8 KiB: the last quarter over 16 relays)
// at a time at the least.
TEST(DataPath, BytesTowardSlowHostsStopAtTheBudgetAndAFastOneMoves) {
  using namespace std::chrono_literals;
  FloodServer server;
  auto config = readConfig(outboundAt(server.port(), R"({"network":"tcp"})"));
  ASSERT_TRUE(config) << config.error().text();
  auto plan = build(*config);
  ASSERT_TRUE(plan) << plan.error().text();
  ScriptedDevice device({});
  const size_t budget = 512 * 1024;
  auto dp = DataPath::start(*plan, device, {}, {.tcpRelays = 16, .queuedDown = budget});
  ASSERT_TRUE(dp) << dp.error().text();

  const netstack::Endpoint dest{*parseIP("192.0.2.1"), 80};
  // Opens a connection whose window is 8 MiB (window scaling); its next
  // sequence number is 1001.
  auto open = [&](const netstack::Endpoint& host) {
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1000, .flags = pk::Syn,
                               .options = {1, 3, 3, 7}}));
    auto synAck = device.waitFor(host, pk::Syn | pk::Ack, 5s);
    ASSERT_TRUE(synAck);
    device.push(pk::tcpPacket({.from = host, .to = dest, .seq = 1001, .ack = synAck->seq + 1,
                               .flags = pk::Ack, .window = 65535}));
  };
  for (uint16_t port = 41001; port <= 41008; ++port)
    ASSERT_NO_FATAL_FAILURE(open({*parseIP("169.254.10.2"), port}));
  // The slow hosts' relays fill the budget's first three quarters.
  for (int i = 0; i < 1000 && (*dp)->peakHeldDown() < budget * 3 / 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE((*dp)->peakHeldDown(), budget * 3 / 4);

  const netstack::Endpoint fast{*parseIP("169.254.10.2"), 41100};
  device.readAtOnce(fast, dest, 1001);
  ASSERT_NO_FATAL_FAILURE(open(fast));
  for (int i = 0; i < 3000 && device.readBytes() < 4 * budget; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(device.readBytes(), 4 * budget);
  EXPECT_LE((*dp)->peakHeldDown(), budget);
  dp->reset();
}

}  // namespace
}  // namespace orlinq::proxy
