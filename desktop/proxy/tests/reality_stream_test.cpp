// RealityStream against the REALITY test server on loopback: a read takes
// as many records as fit, or, once the bypass is asked for, one at a time,
// so after receiveRaw() the bytes that follow the last record read arrive
// raw, whole records, none lost or decrypted.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/ip.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/user_id.h"
#include "proxy/vision/vision_stream.h"
#include "proxy/vless.h"
#include "testutil/process.h"

namespace orlinq::proxy {
namespace {

// A backend that answers the first bytes with `serve` on the connection;
// by default three writes, apart in time so that each becomes a record of
// its own.
class Backend {
 public:
  explicit Backend(std::function<void(int)> serve = threeRecords) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int c = accept(fd_, nullptr, nullptr);
      char buf[64];
      if (c < 0 || recv(c, buf, sizeof buf, 0) <= 0) return;
      serve(c);
      close(c);
    });
  }
  static void threeRecords(int c) {
    for (const char* part : {"AAAA", "BBBB", "CCCC"}) {
      send(c, part, 4, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  ~Backend() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

using Bytes = std::vector<uint8_t>;
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes record(uint8_t type, const Bytes& body) {
  return cat({{type, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}

// A TCP target that plays an inner TLS 1.3 server's first flight: it
// answers the client's first record with `flight` and keeps all it gets
// until the end of the stream.
class InnerTarget {
 public:
  explicit InnerTarget(Bytes flight) : flight_(std::move(flight)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t buf[65536];
      bool answered = false;
      for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
        got_.insert(got_.end(), buf, buf + n);
        if (!answered) send(c, flight_.data(), flight_.size(), MSG_NOSIGNAL);
        answered = true;
      }
      close(c);
    });
  }
  ~InnerTarget() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // All the target got, once the stream toward it ended.
  Bytes got() {
    thread_.join();
    return got_;
  }

 private:
  Bytes flight_, got_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The REALITY test server on loopback (its site certificate made here)
// and a started RealityStream toward it.
struct RealityRun {
  std::string dir = "/tmp/orlinq-rs-" + std::to_string(getpid());
  std::optional<testutil::Process> server;
  asio::io_context io;
  Plan plan;
  Context ctx{io, plan, nullptr};
  RealityPlan reality;
  std::shared_ptr<TcpStream> tcp;
  std::shared_ptr<RealityStream> stream;

  // `mode`: "--backend IP:PORT" or "--vision UUID", with any knobs.
  void start(const std::vector<std::string>& mode) {
    auto made = testutil::sh("mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                             "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vless.test -keyout " +
                             dir + "/site.key -out " + dir + "/site.pem 2>&1");
    ASSERT_EQ(made.status, 0) << made.text;
    std::vector<std::string> argv = {REALITY_SERVER, "--listen", "127.0.0.1:0", "--key",
                                     "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
                                     "--short-id", "6ba85179e30d4fc2", "--site-cert", dir + "/site.pem",
                                     "--site-key", dir + "/site.key", "--site-log", dir + "/site.log"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    server.emplace(argv, dir + "/server.log");
    int port = 0;
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::string word;
      std::ifstream(dir + "/server.log") >> word >> port;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(port, 0);
    reality.serverName = "vless.test";
    // The public key of the server's private key 01..20.
    const uint8_t pub[32] = {0x07, 0xa3, 0x7c, 0xbc, 0x14, 0x20, 0x93, 0xc8, 0xb7, 0x55, 0xdc,
                             0x1b, 0x10, 0xe8, 0x6c, 0xb4, 0x26, 0x37, 0x4a, 0xd1, 0x6a, 0xa8,
                             0x53, 0xed, 0x0b, 0xdf, 0xc0, 0xb2, 0xb8, 0x6d, 0x1c, 0x7c};
    std::copy_n(pub, 32, reality.publicKey.begin());
    reality.shortId = {0x6b, 0xa8, 0x51, 0x79, 0xe3, 0x0d, 0x4f, 0xc2};
    tcp = std::make_shared<TcpStream>(ctx, netstack::Endpoint{*parseIP("127.0.0.1"), static_cast<uint16_t>(port)});
    stream = std::make_shared<RealityStream>(tcp, reality, nullptr);
  }
  ~RealityRun() {
    if (stream) stream->close();
    server.reset();
    testutil::sh("rm -rf " + dir);
  }
  std::string log() {
    std::ifstream in(dir + "/server.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Runs the loop until `done` holds something.
  template <class T>
  void until(const std::optional<T>& done) {
    if (io.stopped()) io.restart();  // it stops each time it runs out of work
    while (!done && io.run_one()) {}
  }
};

// The three answers wait in the socket as three records: a read takes them
// all, or only the first once the bypass was asked for (as Vision does when
// it starts), and then receiveRaw() gives the other two still sealed.
TEST(RealityStream, ReadsTakeRecordsTogetherUnlessTheBypassIsAsked) {
  for (bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypass asked" : "no bypass");
    Backend backend;
    RealityRun run;
    ASSERT_NO_FATAL_FAILURE(run.start({"--backend", "127.0.0.1:" + std::to_string(backend.port())}));
    auto& stream = run.stream;
    auto& tcp = run.tcp;
    std::optional<Status> started, wrote;
    stream->start([&](Status st) { started = st; });
    run.until(started);
    ASSERT_TRUE(started && started->ok()) << (started ? started->error().text() : "no result");
    RecordBypass* records = bypass ? stream->recordBypass() : nullptr;
    const uint8_t hello[] = {'h', 'i'};
    stream->write(hello, [&](Status st) { wrote = st; });
    run.until(wrote);
    ASSERT_TRUE(wrote->ok());

    // All three records (5 + 4 + 1 + 16 bytes each under AES-128-GCM) wait
    // in the socket before the first read.
    const int fd = static_cast<int>(tcp->socket().native_handle());
    int waiting = 0;
    for (int i = 0; i < 500 && waiting < 3 * 26; ++i) {
      ioctl(fd, FIONREAD, &waiting);
      if (waiting < 3 * 26) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(waiting, 3 * 26);
    uint8_t buf[1024];
    ReadResult r = stream->readSome(buf);
    ASSERT_EQ(r.kind, ReadResult::Kind::Data) << r.error;
    if (!bypass) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.bytes), "AAAABBBBCCCC");
      continue;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.bytes), "AAAA");

    ASSERT_NE(records, nullptr);
    records->receiveRaw();
    std::vector<uint8_t> raw;
    while (raw.size() < 2 * 26) {
      r = stream->readSome(buf);
      ASSERT_EQ(r.kind, ReadResult::Kind::Data) << r.error;
      raw.insert(raw.end(), buf, buf + r.bytes);
    }
    // Two application-data records, still sealed.
    for (size_t at : {size_t(0), size_t(26)}) {
      EXPECT_EQ(std::vector<uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                     raw.begin() + static_cast<std::ptrdiff_t>(at + 5)),
                (std::vector<uint8_t>{0x17, 0x03, 0x03, 0x00, 0x15}))
          << at;
    }
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("BBBB"), std::string::npos);
  }
}

// Megabytes in records of every size, read in pieces from one byte to more
// than a read of the socket takes: records cross the receive buffer's end,
// are handed out in parts and many to a read, and every byte arrives once,
// in order.
TEST(RealityStream, RecordsOfAnySizeReadInPiecesOfAnySizeArriveWhole) {
  constexpr size_t kTotal = 3u << 20;
  auto byteAt = [](size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); };
  Backend backend([&](int c) {
    std::vector<uint8_t> all(kTotal);
    for (size_t i = 0; i < kTotal; ++i) all[i] = byteAt(i);
    const size_t sizes[] = {1, 2000, 17, 16384, 40000, 333, 2048, 70000, 5};
    for (size_t at = 0, k = 0; at < kTotal; ++k) {
      const size_t n = std::min(sizes[k % std::size(sizes)], kTotal - at);
      if (send(c, all.data() + at, n, MSG_NOSIGNAL) <= 0) return;
      at += n;
    }
  });
  RealityRun run;  // records padded, so padding is stripped where it lies
  ASSERT_NO_FATAL_FAILURE(run.start({"--backend", "127.0.0.1:" + std::to_string(backend.port()), "--pad", "500"}));
  std::optional<Status> started, wrote;
  run.stream->start([&](Status st) { started = st; });
  run.until(started);
  ASSERT_TRUE(started && started->ok()) << (started ? started->error().text() : "no result");
  const uint8_t hello[] = {'h', 'i'};
  run.stream->write(hello, [&](Status st) { wrote = st; });
  run.until(wrote);
  ASSERT_TRUE(wrote->ok());
  std::vector<uint8_t> buf(200000);
  const size_t reads[] = {1, 100, 16384, 65536, 5000, 200000, 16385};
  size_t got = 0, wrong = 0;
  for (size_t k = 0;; ++k) {
    ReadResult r = run.stream->readSome(std::span<uint8_t>(buf).first(reads[k % std::size(reads)]));
    if (r.kind == ReadResult::Kind::Blocked) {
      std::optional<Status> ready;
      run.stream->waitReadable([&](Status st) { ready = st; });
      run.until(ready);
      continue;
    }
    ASSERT_NE(r.kind, ReadResult::Kind::Failed) << r.error;
    if (r.kind == ReadResult::Kind::End) break;
    for (size_t i = 0; i < r.bytes; ++i) wrong += buf[i] != byteAt(got + i);
    got += r.bytes;
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(wrong, 0u);
}

// A server's flood of records that carry no data (here tickets) is taken
// a few dozen at a time: each read gives the loop back, and the data
// behind the flood still arrives.
TEST(RealityStream, RecordFloodIsTakenInTurns) {
  Backend backend;
  RealityRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({"--backend", "127.0.0.1:" + std::to_string(backend.port()), "--tickets", "1000"}));
  std::optional<Status> started, wrote;
  run.stream->start([&](Status st) { started = st; });
  run.until(started);
  ASSERT_TRUE(started && started->ok()) << (started ? started->error().text() : "no result");
  const uint8_t hello[] = {'h', 'i'};
  run.stream->write(hello, [&](Status st) { wrote = st; });
  run.until(wrote);
  ASSERT_TRUE(wrote->ok());
  // The tickets (40 bytes each) and the first answer wait in the socket.
  const int fd = static_cast<int>(run.tcp->socket().native_handle());
  int waiting = 0;
  for (int i = 0; i < 500 && waiting < 1000 * 40 + 26; ++i) {
    ioctl(fd, FIONREAD, &waiting);
    if (waiting < 1000 * 40 + 26) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(waiting, 1000 * 40 + 26);
  uint8_t buf[4096];
  ReadResult r = run.stream->readSome(buf);
  EXPECT_EQ(r.kind, ReadResult::Kind::Blocked);
  int turns = 1;
  while (r.kind == ReadResult::Kind::Blocked && turns < 1000) {
    std::optional<Status> ready;
    run.stream->waitReadable([&](Status st) { ready = st; });
    run.until(ready);
    r = run.stream->readSome(buf);
    ++turns;
  }
  ASSERT_EQ(r.kind, ReadResult::Kind::Data) << r.error;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.bytes), "AAAA");
  EXPECT_GE(turns, 1000 / 64);
}

// Once our bytes go raw (Vision's direct copy), the socket carries the
// inner connection's records alone: a KeyUpdate the server asks for then
// must not be answered into it.
TEST(RealityStream, NothingOfOursEntersTheRawStream) {
  const Bytes serverHelloBody = cat({{0x03, 0x03}, Bytes(32, 0xaa), {0x00, 0x13, 0x01, 0x00},
                                     {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}});
  const Bytes flight = cat({record(0x16, cat({{0x02, 0, 0, uint8_t(serverHelloBody.size())}, serverHelloBody})),
                            record(0x14, {1}), record(0x17, Bytes(2000, 2))});
  const Bytes clientHello = record(0x16, Bytes(300, 1));
  const Bytes finishedAndData = cat({record(0x14, {1}), record(0x17, Bytes(53, 3)), record(0x17, Bytes(5000, 4))});
  const Bytes more = record(0x17, Bytes(100, 6));
  InnerTarget target(flight);
  const char* uuid = "27848739-7e62-4138-9fd3-098a63964b6b";
  RealityRun run;
  ASSERT_NO_FATAL_FAILURE(run.start({"--vision", uuid, "--key-update", "raw"}));
  Bytes request;
  appendVlessRequest(request, *parseUserId(uuid), VlessCommand::Tcp,
                     {*parseIP("127.0.0.1"), target.port()}, Flow::Vision);
  auto vision = std::make_shared<VisionStream>(run.stream, *parseUserId(uuid), std::move(request));
  std::optional<Status> started;
  vision->start([&](Status st) { started = st; });
  run.until(started);
  ASSERT_TRUE(started && started->ok()) << (started ? started->error().text() : "no result");
  auto write = [&](const Bytes& b) {
    std::optional<Status> wrote;
    vision->write(b, [&](Status st) { wrote = st; });
    run.until(wrote);
    ASSERT_TRUE(wrote && wrote->ok()) << (wrote ? wrote->error().text() : "no result") << "\n" << run.log();
  };
  ASSERT_NO_FATAL_FAILURE(write(clientHello));
  Bytes down;
  while (down.size() < flight.size()) {
    std::optional<Status> ready;
    vision->waitReadable([&](Status st) { ready = st; });
    run.until(ready);
    uint8_t buf[4096];
    ReadResult r = vision->readSome(buf);
    ASSERT_NE(r.kind, ReadResult::Kind::Failed) << r.error;
    ASSERT_NE(r.kind, ReadResult::Kind::End);
    if (r.kind == ReadResult::Kind::Data) down.insert(down.end(), buf, buf + r.bytes);
  }
  EXPECT_EQ(down, flight);
  ASSERT_NO_FATAL_FAILURE(write(finishedAndData));  // our side goes raw here
  for (int i = 0; i < 500 && run.log().find("key update sent") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(run.log().find("key update sent"), std::string::npos) << run.log();
  uint8_t buf[4096];
  EXPECT_EQ(vision->readSome(buf).kind, ReadResult::Kind::Blocked);  // takes the KeyUpdate
  ASSERT_NO_FATAL_FAILURE(write(more));
  vision->shutdownSend();
  EXPECT_EQ(target.got(), cat({clientHello, finishedAndData, more}));
}

}  // namespace
}  // namespace orlinq::proxy
