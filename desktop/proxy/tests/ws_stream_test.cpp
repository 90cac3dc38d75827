// WsStream over an inner stream in memory whose writes complete only when
// the test says: a server that sends pings and reads nothing.
#include "proxy/stream/ws_stream.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <string>

#include "common/ip.h"

namespace orlinq::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

class HeldInner : public FarStream {
 public:
  explicit HeldInner(asio::io_context& io) : io_(io) {}
  Bytes written, inbox;
  bool holdWrites = false;
  Handler heldWrite, waiting;

  void start(Handler done) override { asio::post(io_, [done] { done({}); }); }
  ReadResult readSome(std::span<uint8_t> into) override {
    if (inbox.empty()) return ReadResult::blocked();
    size_t n = std::min(into.size(), inbox.size());
    std::copy_n(inbox.begin(), n, into.begin());
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n));
    return ReadResult::data(n);
  }
  void waitReadable(Handler ready) override {
    if (!inbox.empty()) asio::post(io_, [ready] { ready({}); });
    else waiting = std::move(ready);
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    if (holdWrites) heldWrite = std::move(done);
    else asio::post(io_, [done] { done({}); });
  }
  void shutdownSend() override {}
  void close() override {}
  void give(const std::string& s) {
    inbox.insert(inbox.end(), s.begin(), s.end());
    if (waiting) asio::post(io_, [h = std::exchange(waiting, nullptr)] { h({}); });
  }

 private:
  asio::io_context& io_;
};

struct Frame {
  uint8_t opcode;
  std::string payload;
};

// The client's frames in `b` (masked, payloads under 126 bytes).
std::vector<Frame> clientFrames(const Bytes& b) {
  std::vector<Frame> out;
  for (size_t at = 0; at + 6 <= b.size();) {
    const size_t n = b[at + 1] & 0x7f;
    Frame f{uint8_t(b[at] & 0x0f), {}};
    for (size_t i = 0; i < n && n < 126; ++i) f.payload += char(b[at + 6 + i] ^ b[at + 2 + i % 4]);
    out.push_back(f);
    at += 6 + n;
  }
  return out;
}

TEST(WsStream, OnlyTheLatestPingIsAnsweredWhileWritesWait) {
  asio::io_context io;
  auto inner = std::make_shared<HeldInner>(io);
  VlessPlan v;
  v.address = *parseIP("192.0.2.1");
  v.port = 80;
  v.transport = Transport::WebSocket;
  v.ws.path = "/ws";
  auto ws = std::make_shared<WsStream>(io, inner, v);
  std::optional<Status> started;
  ws->start([&](Status st) { started = st; });
  io.run();
  io.restart();
  const std::string request(inner->written.begin(), inner->written.end());
  const size_t keyAt = request.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = request.substr(keyAt, request.find("\r\n", keyAt) - keyAt);
  inner->give("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + wsAcceptFor(key) + "\r\n\r\n");
  io.run();
  io.restart();
  ASSERT_TRUE(started && started->ok());

  // Our data waits on the server; it pings a thousand times meanwhile.
  inner->written.clear();
  inner->holdWrites = true;
  const uint8_t data[] = {'d'};
  bool wrote = false;
  ws->write(data, [&](Status st) { wrote = st.ok(); });
  std::string pings;
  for (int i = 0; i < 1000; ++i) {
    const std::string p = "p" + std::to_string(i);
    pings += std::string{char(0x89), char(p.size())} + p;
  }
  inner->give(pings);
  uint8_t buf[4096];
  while (ws->readSome(buf).kind == ReadResult::Kind::Data) {}
  const size_t heldSize = inner->written.size();
  ASSERT_TRUE(inner->heldWrite);

  inner->written.clear();
  std::exchange(inner->heldWrite, nullptr)(Status());
  io.run();
  EXPECT_TRUE(wrote);
  auto frames = clientFrames(inner->written);
  ASSERT_EQ(frames.size(), 1u) << "bytes held back: " << heldSize;
  EXPECT_EQ(frames[0].opcode, 0x0a);
  EXPECT_EQ(frames[0].payload, "p999");
  inner->heldWrite = nullptr;  // it holds the stream
}

}  // namespace
}  // namespace orlinq::proxy
