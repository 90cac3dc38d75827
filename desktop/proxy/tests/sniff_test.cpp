#include "proxy/sniff.h"
#include "proxy/sniff_gate.h"

#include <gtest/gtest.h>

#include "fixtures/tls_client_hello.h"

namespace orlinq::proxy {
namespace {

using State = Sniffed::State;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SniffHttp, Table) {
  struct Case {
    const char* request;
    State state;
    const char* name;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", State::Found, "example.com"},
      {"POST /x HTTP/1.0\r\nUser-Agent: t\r\nhOsT:   a.example:8080 \r\n\r\n", State::Found,
       "a.example"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", State::Found, "2001:db8::1"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", State::No, ""},     // no Host
      {"GET / HTTP/1.1\r\nHost: exam", State::NeedMore, ""},         // cut in the header
      {"GE", State::NeedMore, ""},                                   // cut in the method
      {"GET / SPDY/3\r\nHost: a\r\n\r\n", State::No, ""},            // not HTTP/1
      {"SSH-2.0-OpenSSH_9.2\r\n", State::No, ""},
      {"", State::NeedMore, ""},
  };
  for (const Case& c : cases) {
    Sniffed s = sniffHttp(bytes(c.request));
    EXPECT_EQ(s.state, c.state) << c.request;
    EXPECT_EQ(s.name, c.name) << c.request;
  }
}

TEST(SniffTls, CapturedClientHello) {
  std::span<const uint8_t> hello(kClientHelloExampleOrg);
  Sniffed s = sniffTls(hello);
  ASSERT_EQ(s.state, State::Found);
  EXPECT_EQ(s.name, "www.example.org");
  // Every cut before the end asks for more; none finds a wrong name.
  for (size_t cut = 0; cut < hello.size(); ++cut) {
    Sniffed part = sniffTls(hello.subspan(0, cut));
    ASSERT_NE(part.state, State::No) << "cut at " << cut;
    if (part.state == State::Found) {
      EXPECT_EQ(part.name, "www.example.org");
    }
  }
}

TEST(SniffTls, ClientHelloSpreadOverTwoRecords) {
  std::span<const uint8_t> hello(kClientHelloExampleOrg);
  auto message = hello.subspan(5);
  std::vector<uint8_t> two;
  size_t first = 40;  // the first record ends inside the random
  for (auto part : {message.subspan(0, first), message.subspan(first)}) {
    two.insert(two.end(), {0x16, 0x03, 0x01, uint8_t(part.size() >> 8), uint8_t(part.size())});
    two.insert(two.end(), part.begin(), part.end());
  }
  Sniffed s = sniffTls(two);
  ASSERT_EQ(s.state, State::Found);
  EXPECT_EQ(s.name, "www.example.org");
}

TEST(SniffTls, NotAClientHello) {
  EXPECT_EQ(sniffTls(bytes("GET / HTTP/1.1\r\n")).state, State::No);
  // A handshake record holding a ServerHello (type 2).
  const uint8_t serverHello[] = {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(sniffTls(serverHello).state, State::No);
  // A ClientHello without the server name extension.
  std::vector<uint8_t> bare = {0x16, 0x03, 0x01, 0x00, 0x2d, 0x01, 0x00, 0x00, 0x29, 0x03, 0x03};
  bare.resize(bare.size() + 32);                      // random
  bare.insert(bare.end(), {0x00, 0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(sniffTls(bare).state, State::No);
}

// A host sending its first bytes one at a time gets them parsed a few
// times, not once per byte, and the name is still found where it was.
TEST(SniffGate, ParsesAHelloOrRequestSentByteByByteOnlyWhenItCanBeWhole) {
  const std::span<const uint8_t> hello(kClientHelloExampleOrg);
  // The same hello in two records: the first with the message's header and
  // 100 bytes, the second with the rest.
  std::vector<uint8_t> split(hello.begin(), hello.begin() + 5 + 100);
  split[3] = 0;
  split[4] = 100;
  const size_t rest = hello.size() - 5 - 100;
  split.insert(split.end(), {22, 3, 1, uint8_t(rest >> 8), uint8_t(rest)});
  split.insert(split.end(), hello.begin() + 5 + 100, hello.end());
  const std::string request = "GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: example.org\r\nAccept: */*\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool tls;
  };
  const Case cases[] = {
      {"TLS", {hello.begin(), hello.end()}, true},
      {"TLS in two records", split, true},
      {"HTTP", {request.begin(), request.end()}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SniffGate gate;
    std::vector<uint8_t> gathered;
    int parses = 0;
    Sniffed last;
    for (uint8_t b : k.bytes) {
      gathered.push_back(b);
      if (!gate.ready(gathered, 16 * 1024)) continue;
      ++parses;
      last = k.tls ? sniffTls(gathered) : sniffHttp(gathered);
    }
    EXPECT_LE(parses, 3);
    EXPECT_EQ(last.state, State::Found);
    EXPECT_EQ(last.name, k.tls ? "www.example.org" : "example.org");
  }
}

}  // namespace
}  // namespace orlinq::proxy
