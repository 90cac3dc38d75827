#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/stream/ws_frame.h"

namespace orlinq::proxy {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WsFrame, EarlyDataParameterLeavesThePath) {
  struct Case {
    const char* in;
    const char* path;
    size_t ed;
  } cases[] = {
      {"/", "/", 0},
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?a=1&ed=2048&b=2", "/ws?a=1&b=2", 2048},
      {"/ws?ed=x", "/ws?ed=x", 0},  // not a number: an ordinary parameter
      {"/ws?ed=", "/ws?ed=", 0},
      {"/ws?need=5", "/ws?need=5", 0},
  };
  for (const Case& c : cases) {
    WsPath p = splitEarlyData(c.in);
    EXPECT_EQ(p.path, c.path) << c.in;
    EXPECT_EQ(p.earlyData, c.ed) << c.in;
  }
}

TEST(WsFrame, Base64BothAlphabets) {
  const std::pair<const char*, const char*> plain[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (auto [in, out] : plain) EXPECT_EQ(base64(bytes(in)), out);
  std::vector<uint8_t> b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64(b), "+/+/");
  EXPECT_EQ(base64Url(b), "-_-_");
  EXPECT_EQ(base64Url(std::vector<uint8_t>{0xfb, 0xff}), "-_8");  // no padding
  // The key and answer from RFC 6455's example.
  EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrame, UpgradeRequestCarriesHostKeyAndEarlyData) {
  EXPECT_EQ(wsUpgradeRequest("/ws", "h.test:8080", "KEY", "AAE"),
            "GET /ws HTTP/1.1\r\nHost: h.test:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: AAE\r\n\r\n");
  EXPECT_EQ(wsUpgradeRequest("", "h", "K", "").find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(WsFrame, UpgradeAnswers) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  struct Case {
    std::string answer;
    const char* error;  // empty: accepted
  } cases[] = {
      {good, ""},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "server answered 404 Not Found"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong=\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "without the upgrade headers"},
      {"SSH-2.0-x\r\n\r\n", "not an HTTP answer"},
  };
  for (const Case& c : cases) {
    // Byte by byte and with a frame after the header: the same outcome.
    WsUpgradeReader r(key);
    std::string in = c.answer + "\x82\x01x";
    Result<std::optional<size_t>> got = std::optional<size_t>();
    size_t used = 0;
    for (size_t i = 0; i < in.size() && got && !*got; ++i) {
      got = r.feed(bytes(in.substr(i, 1)));
      if (got && *got) used = i + **got;  // the header's bytes in all
    }
    if (*c.error == 0) {
      ASSERT_TRUE(got && *got) << c.answer;
      EXPECT_EQ(used, c.answer.size());
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
  }
}

TEST(WsFrame, FramesAreMaskedWithTheRightLength) {
  const std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44};
  for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 100000u}) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out;
    appendWsFrame(out, WsOpcode::Binary, payload, mask);
    size_t head = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    ASSERT_EQ(out.size(), head + 4 + n) << n;
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1] & 0x80, 0x80) << "mask bit";
    uint64_t len = out[1] & 0x7f;
    if (len == 126) len = (out[2] << 8) | out[3];
    if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | out[i];
    }
    EXPECT_EQ(len, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[head + 4 + i] ^ mask[i & 3], payload[i]) << n << " " << i;
  }
}

struct Collect : WsFrameReader::Sink {
  std::string out;
  void onData(std::span<const uint8_t> p) override { out.append(p.begin(), p.end()); }
  void onPing(std::span<const uint8_t> p) override { out += "<ping " + std::string(p.begin(), p.end()) + ">"; }
  void onClose(uint16_t code) override { out += "<close " + std::to_string(code) + ">"; }
};

TEST(WsFrame, ReaderTable) {
  using namespace std::string_literals;
  struct Case {
    std::string wire;
    std::string out;    // what the sink saw
    const char* error;  // empty: none
  } cases[] = {
      {"\x82\x05hello"s, "hello", ""},
      {"\x81\x02hi"s, "hi", ""},  // text carries bytes the same way
      {"\x02\x03" "abc\x89\x01p\x80\x02" "de"s, "abc<ping p>de", ""},  // ping inside a fragmented message
      {"\x82\x7e\x00\x03xyz"s, "xyz", ""},                       // 16-bit length
      {"\x82\x7f\0\0\0\0\0\0\0\x02qq"s, "qq", ""},               // 64-bit length
      {"\x88\x02\x03\xe9\x82\x01z"s, "<close 1001>", ""},         // nothing after a close
      {"\x88\x00"s, "<close 1005>", ""},
      {"\x82\x81\x01\x02\x03\x04x"s, "", "masked frame"},
      {"\xc2\x01x"s, "", "reserved bits"},
      {"\x80\x01x"s, "", "continuation outside"},
      {"\x02\x01x\x82\x01y"s, "x", "new message inside"},
      {"\x09\x01x"s, "", "control frame fragmented"},
      {"\x89\x7e\x00\x7e"s, "", "control frame fragmented or too long"},
      {"\x83\x00"s, "", "unknown data opcode"},
      {"\x8b\x00"s, "", "unknown control opcode"},
      {"\x82\x7f\x80\0\0\0\0\0\0\0"s, "", "too large"},
      {"\x88\x01\x03"s, "", "one-byte body"},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.wire.size(), size_t(1)}) {
      WsFrameReader reader;
      Collect sink;
      Status st;
      for (size_t i = 0; i < c.wire.size() && st; i += step)
        st = reader.feed(bytes(c.wire.substr(i, step)), sink);
      EXPECT_EQ(sink.out, c.out) << c.out << " step " << step;
      if (*c.error == 0) {
        EXPECT_TRUE(st) << c.out << ": " << st.error().text();
      } else {
        ASSERT_FALSE(st) << c.error;
        EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace orlinq::proxy
