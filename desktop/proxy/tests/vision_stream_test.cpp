// VisionStream against the test server's Vision session over an outer
// stream in memory that keeps records and raw bytes apart: each side must
// switch exactly where its peer does, or the pipe reports the mismatch.
#include "proxy/vision/vision_stream.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "proxy/testing/vision_server.h"
#include "proxy/user_id.h"

namespace orlinq::proxy {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes record(uint8_t type, const Bytes& body) {
  return cat({{type, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}
Bytes serverHello13() {
  Bytes body = cat({{0x03, 0x03}, Bytes(32, 0xaa), {0x00, 0x13, 0x01, 0x00},
                    {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}});
  return record(0x16, cat({{0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())}, body}));
}

const UserId kId = *parseUserId("27848739-7e62-4138-9fd3-098a63964b6b");

// Work deferred to the test's loop, so no handler runs inside a call.
struct Loop {
  std::deque<std::function<void()>> work;
  void post(std::function<void()> f) { work.push_back(std::move(f)); }
  void run() {
    while (!work.empty()) {
      auto f = std::move(work.front());
      work.pop_front();
      f();
    }
  }
};

// One direction of the pipe: what was written as records (plaintext in a
// record each) or raw.
struct Chunk {
  bool raw;
  Bytes bytes;
  size_t at = 0;
};

class PipeEnd : public FarStream, public RecordBypass {
 public:
  explicit PipeEnd(Loop& loop) : loop_(loop) {}
  std::shared_ptr<PipeEnd> peer;
  std::deque<Chunk> inbox;
  bool rawOut = false, rawIn = false, ended = false;
  std::string fault;
  Handler waiting;
  size_t rawBytesIn = 0, recordBytesIn = 0;

  void start(Handler done) override { loop_.post([done] { done({}); }); }
  ReadResult readSome(std::span<uint8_t> into) override {
    if (inbox.empty()) return ended ? ReadResult::end() : ReadResult::blocked();
    Chunk& c = inbox.front();
    if (c.raw != rawIn) {
      fault = c.raw ? "raw bytes where a record was due" : "a record where raw bytes were due";
      return ReadResult::failed(fault);
    }
    // A record's plaintext is handed out before the next record is read.
    size_t n = std::min(into.size(), c.bytes.size() - c.at);
    std::copy_n(c.bytes.begin() + c.at, n, into.begin());
    c.at += n;
    (c.raw ? rawBytesIn : recordBytesIn) += n;
    if (c.at == c.bytes.size()) inbox.pop_front();
    return ReadResult::data(n);
  }
  void waitReadable(Handler ready) override {
    if (!inbox.empty() || ended) loop_.post([ready] { ready({}); });
    else waiting = std::move(ready);
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    peer->inbox.push_back({rawOut, Bytes(bytes.begin(), bytes.end())});
    peer->wake();
    loop_.post([done] { done({}); });
  }
  void shutdownSend() override {
    peer->ended = true;
    peer->wake();
  }
  void close() override {}
  RecordBypass* recordBypass() override { return this; }
  void sendRaw() override { rawOut = true; }
  void receiveRaw() override { rawIn = true; }

 private:
  void wake() {
    if (waiting) loop_.post([h = std::move(waiting)] { h({}); });
    waiting = nullptr;
  }
  Loop& loop_;
};

// The server: the session over its pipe end, a TCP target and UDP targets
// that record what they got.
struct Server : testing::VisionServerSession::Host {
  explicit Server(std::shared_ptr<PipeEnd> end) : end(std::move(end)), session(*this, kId) {}
  std::shared_ptr<PipeEnd> end;
  testing::VisionServerSession session;
  std::optional<netstack::Endpoint> tcpTarget;
  Bytes target;
  std::vector<std::pair<netstack::Endpoint, Bytes>> udp;
  std::string error;

  void toClient(std::span<const uint8_t> b) override { end->write(b, [](Status) {}); }
  void sendRaw() override { end->sendRaw(); }
  void receiveRaw() override { end->receiveRaw(); }
  void openTcp(const netstack::Endpoint& t) override { tcpTarget = t; }
  void toTarget(std::span<const uint8_t> b) override { target.insert(target.end(), b.begin(), b.end()); }
  void udpTo(const netstack::Endpoint& t, std::span<const uint8_t> d) override {
    udp.push_back({t, Bytes(d.begin(), d.end())});
  }
  // Reads all the client sent so far.
  void pump() {
    uint8_t buf[100000];
    for (;;) {
      ReadResult r = end->readSome(buf);
      if (r.kind == ReadResult::Kind::Failed) error = r.error;
      if (r.kind != ReadResult::Kind::Data) return;
      if (Status st = session.fromClient({buf, r.bytes}); !st) {
        error = st.error().text();
        return;
      }
    }
  }
};

struct Pair {
  Loop loop;
  std::shared_ptr<PipeEnd> client = std::make_shared<PipeEnd>(loop);
  std::shared_ptr<PipeEnd> serverEnd = std::make_shared<PipeEnd>(loop);
  std::unique_ptr<Server> server;
  std::shared_ptr<VisionStream> stream;
  Pair(Bytes request) {
    client->peer = serverEnd;
    serverEnd->peer = client;
    server = std::make_unique<Server>(serverEnd);
    stream = std::make_shared<VisionStream>(client, kId, std::move(request));
    bool started = false;
    stream->start([&](Status st) { started = bool(st); });
    loop.run();
    EXPECT_TRUE(started);
  }
  // The two ends hold each other, and a waiting handler may hold the
  // stream over the client end: undo those cycles.
  ~Pair() {
    for (auto* end : {client.get(), serverEnd.get()}) {
      end->waiting = nullptr;
      end->peer.reset();
    }
  }
  void send(const Bytes& b) {
    stream->write(b, [](Status st) { EXPECT_TRUE(st); });
    loop.run();
    server->pump();
  }
  // All the client can read now.
  Bytes receive() {
    Bytes got;
    uint8_t buf[3000];  // smaller than a record: reads come in pieces
    for (;;) {
      ReadResult r = stream->readSome(buf);
      EXPECT_NE(r.kind, ReadResult::Kind::Failed) << r.error;
      if (r.kind != ReadResult::Kind::Data) return got;
      got.insert(got.end(), buf, buf + r.bytes);
    }
  }
};

Bytes tcpRequest() {
  Bytes r;
  appendVlessRequest(r, kId, VlessCommand::Tcp, {*parseIP("192.0.2.7"), 443}, Flow::Vision);
  return r;
}

TEST(VisionStream, InnerTls13SwitchesBothDirectionsToRaw) {
  Pair s(tcpRequest());
  const Bytes clientHello = record(0x16, Bytes(300, 1));
  const Bytes serverFlight = cat({serverHello13(), record(0x14, {1}), record(0x17, Bytes(2000, 2))});
  const Bytes finished = cat({record(0x14, {1}), record(0x17, Bytes(53, 3))});
  const Bytes clientData = record(0x17, Bytes(5000, 4));
  const Bytes serverData = record(0x17, Bytes(7000, 5));

  s.send(clientHello);
  ASSERT_EQ(s.server->error, "");
  ASSERT_TRUE(s.server->tcpTarget);
  EXPECT_EQ(s.server->tcpTarget->str(), "192.0.2.7:443");
  EXPECT_TRUE(s.server->session.flowIsVision());
  s.server->session.fromTarget(serverFlight);
  EXPECT_EQ(s.receive(), serverFlight);
  s.send(finished);
  EXPECT_FALSE(s.client->rawOut);
  s.send(clientData);
  EXPECT_TRUE(s.client->rawOut);
  EXPECT_TRUE(s.serverEnd->rawIn);
  s.server->session.fromTarget(serverData);  // the server's first data goes direct
  EXPECT_TRUE(s.serverEnd->rawOut);
  EXPECT_EQ(s.receive(), serverData);
  EXPECT_TRUE(s.client->rawIn);

  // Raw both ways from here: bytes pass untouched.
  const Bytes more = record(0x17, Bytes(100, 6));
  s.send(more);
  s.server->session.fromTarget(more);
  EXPECT_EQ(s.receive(), more);
  EXPECT_EQ(s.server->error, "");
  EXPECT_EQ(s.server->target, cat({clientHello, finished, clientData, more}));
  EXPECT_EQ(s.client->rawBytesIn, more.size());  // the direct block itself came in a record
  EXPECT_EQ(s.client->fault, "");
  EXPECT_EQ(s.serverEnd->fault, "");
}

// SSH, SMTP and the like wait for the server's banner: the request must
// reach the server before the application writes anything.
TEST(VisionStream, RequestGoesAtOnceForAServerThatSpeaksFirst) {
  Pair s(tcpRequest());
  ASSERT_EQ(s.serverEnd->inbox.size(), 1u);
  const Bytes opening = s.serverEnd->inbox.front().bytes;
  // The request, then the first block: the user ID, "continue", no
  // content, and zero padding of the short kind (the inner protocol is
  // not known yet).
  const Bytes head = cat({tcpRequest(), Bytes(kId.begin(), kId.end()), {0, 0, 0}});
  ASSERT_GE(opening.size(), head.size() + 2);
  EXPECT_EQ(Bytes(opening.begin(), opening.begin() + head.size()), head);
  const size_t padding = size_t(opening[head.size()]) << 8 | opening[head.size() + 1];
  EXPECT_LT(padding, 256u);
  EXPECT_EQ(opening.size(), head.size() + 2 + padding);
  EXPECT_TRUE(std::all_of(opening.begin() + head.size() + 2, opening.end(), [](uint8_t b) { return b == 0; }));

  s.server->pump();
  ASSERT_EQ(s.server->error, "");
  ASSERT_TRUE(s.server->tcpTarget);
  EXPECT_TRUE(s.server->target.empty());
  s.server->session.fromTarget(text("SSH-2.0-far\r\n"));
  EXPECT_EQ(s.receive(), text("SSH-2.0-far\r\n"));
  s.send(text("SSH-2.0-near\r\n"));
  EXPECT_EQ(s.server->target, text("SSH-2.0-near\r\n"));
  EXPECT_FALSE(s.client->rawOut || s.client->rawIn || s.serverEnd->rawOut || s.serverEnd->rawIn);
  EXPECT_EQ(s.server->error, "");
}

TEST(VisionStream, PlainInnerTrafficEndsPaddingAndStaysInRecords) {
  Pair s(tcpRequest());
  s.send(text("GET / HTTP/1.1\r\n\r\n"));
  s.send(text("more"));
  s.server->session.fromTarget(text("HTTP/1.1 200 OK\r\n\r\n"));
  s.server->session.fromTarget(text("body"));
  EXPECT_EQ(s.receive(), text("HTTP/1.1 200 OK\r\n\r\nbody"));
  EXPECT_EQ(s.server->target, text("GET / HTTP/1.1\r\n\r\nmore"));
  EXPECT_FALSE(s.client->rawOut || s.client->rawIn || s.serverEnd->rawOut || s.serverEnd->rawIn);
  EXPECT_EQ(s.server->error, "");
}

TEST(VisionStream, UdpAsXudpFrames) {
  Bytes request;
  appendVlessMuxRequest(request, kId, Flow::Vision);
  Pair s(request);
  netstack::Endpoint dns{*parseIP("192.0.2.53"), 53};
  xudp::GlobalId gid{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes frames;
  xudp::appendNew(frames, 0, dns, gid, text("query1"));
  s.send(frames);
  frames.clear();
  xudp::appendKeep(frames, 0, dns, text("query2"));
  s.send(frames);
  ASSERT_EQ(s.server->error, "");
  ASSERT_EQ(s.server->udp.size(), 2u);
  EXPECT_EQ(s.server->udp[0].first, dns);
  EXPECT_EQ(s.server->udp[1].second, text("query2"));
  EXPECT_EQ(s.server->session.globalId(), gid);

  s.server->session.udpFrom(dns, text("answer"));
  Bytes got = s.receive();
  xudp::FrameReader reader;
  std::vector<Bytes> answers;
  ASSERT_TRUE(reader.feed(got, [&](const xudp::Frame& f) {
    EXPECT_EQ(f.address, dns);
    answers.push_back(Bytes(f.data.begin(), f.data.end()));
  }));
  EXPECT_EQ(answers, std::vector<Bytes>{text("answer")});
}

// An OpenSSL endpoint over memory buffers: what it sends is drained from
// its write buffer, what it gets is put into its read buffer.
struct Tls {
  SSL_CTX* ctx;
  SSL* ssl;
  explicit Tls(bool server) {
    ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (server) {
      EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      X509* cert = X509_new();
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key);
      X509_sign(cert, key, EVP_sha256());
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    server ? SSL_set_accept_state(ssl) : SSL_set_connect_state(ssl);
  }
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  Bytes drain() {
    Bytes out;
    uint8_t buf[4096];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void put(const Bytes& b) {
    if (!b.empty()) BIO_write(SSL_get_rbio(ssl), b.data(), int(b.size()));
  }
  Bytes readAll() {
    Bytes out;
    uint8_t buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
};

TEST(VisionStream, RealTls13InsideGoesRawBothWays) {
  Pair s(tcpRequest());
  Tls client(false), server(true);
  // Moves each side's flight to the other until both are quiet.
  auto exchange = [&] {
    for (int round = 0; round < 10; ++round) {
      SSL_do_handshake(client.ssl);
      Bytes up = client.drain();
      if (!up.empty()) s.send(up);
      server.put(s.server->target);
      s.server->target.clear();
      SSL_do_handshake(server.ssl);
      Bytes down = server.drain();
      if (!down.empty()) s.server->session.fromTarget(down);
      client.put(s.receive());
      if (up.empty() && down.empty()) return;
    }
  };
  exchange();
  ASSERT_TRUE(SSL_is_init_finished(client.ssl));
  ASSERT_TRUE(SSL_is_init_finished(server.ssl));
  ASSERT_EQ(s.server->error, "");

  // The first request goes in the "direct" blocks, the second raw.
  Bytes request(20000, 'q'), answer(30000, 'a');
  for (int i = 0; i < 2; ++i) {
    SSL_write(client.ssl, request.data(), int(request.size()));
    s.send(client.drain());
    server.put(s.server->target);
    s.server->target.clear();
    EXPECT_EQ(server.readAll(), request);
  }
  SSL_write(server.ssl, answer.data(), int(answer.size()));
  s.server->session.fromTarget(server.drain());
  client.put(s.receive());
  EXPECT_EQ(client.readAll(), answer);

  EXPECT_TRUE(s.client->rawOut && s.client->rawIn && s.serverEnd->rawOut && s.serverEnd->rawIn);
  EXPECT_GT(s.client->rawBytesIn, answer.size());
  EXPECT_GT(s.serverEnd->rawBytesIn, request.size());
  EXPECT_EQ(s.client->fault, "");
  EXPECT_EQ(s.serverEnd->fault, "");
  EXPECT_EQ(s.server->error, "");
}

TEST(VisionStream, ServerStreamCutInsideABlockFails) {
  Pair s(tcpRequest());
  s.send(text("GET /"));
  // The response header and a block that promises more than comes.
  Bytes cut = cat({{0, 0}, Bytes(kId.begin(), kId.end()), {0, 0, 10, 0, 0}, text("abc")});
  s.serverEnd->write(cut, [](Status) {});
  s.serverEnd->shutdownSend();
  s.loop.run();
  uint8_t buf[100];
  ReadResult r = s.stream->readSome(buf);
  while (r.kind == ReadResult::Kind::Data) r = s.stream->readSome(buf);
  EXPECT_EQ(r.kind, ReadResult::Kind::Failed);
  EXPECT_NE(r.error.find("inside a block"), std::string::npos) << r.error;
}

// Only inner TLS 1.3 makes the server's "direct" valid: for anything else
// it would take our reading out of the outer TLS.
TEST(VisionStream, ServerDirectWithoutInnerTls13Fails) {
  Bytes hello12body = cat({{0x03, 0x03}, Bytes(32, 0xaa), {0x00, 0xc0, 0x2f, 0x00}});
  Bytes hello12 = record(0x16, cat({{0x02, 0, 0, uint8_t(hello12body.size())}, hello12body}));
  const struct {
    const char* name;
    Bytes clientFirst;
    Bytes serverContent;
  } cases[] = {
      {"plain inner traffic", text("GET / HTTP/1.1\r\n\r\n"), text("HTTP/1.1 200 OK\r\n")},
      {"inner TLS 1.2", record(0x16, Bytes(300, 1)), hello12},
  };
  for (const auto& c : cases) {
    Pair s(tcpRequest());
    s.send(c.clientFirst);
    ASSERT_EQ(s.server->error, "") << c.name;
    // The response header, then a "direct" block carrying the content.
    const size_t n = c.serverContent.size();
    Bytes block = cat({{0, 0}, Bytes(kId.begin(), kId.end()), {2, uint8_t(n >> 8), uint8_t(n), 0, 0},
                       c.serverContent});
    s.serverEnd->write(block, [](Status) {});
    s.loop.run();
    uint8_t buf[1000];
    ReadResult r = s.stream->readSome(buf);
    while (r.kind == ReadResult::Kind::Data) r = s.stream->readSome(buf);
    EXPECT_EQ(r.kind, ReadResult::Kind::Failed) << c.name;
    EXPECT_NE(r.error.find("without inner TLS 1.3"), std::string::npos) << c.name << ": " << r.error;
    EXPECT_FALSE(s.client->rawIn) << c.name;
  }
}

TEST(VisionServerSession, RefusesBadRequests) {
  struct Case {
    const char* name;
    Bytes request;
    const char* error;
  } cases[] = {
      {"another user", {}, "unknown user ID"},
      {"UDP command under Vision", {}, "command 2"},
      {"unknown flow", {}, "unknown flow"},
  };
  UserId other = kId;
  other[15] ^= 1;
  appendVlessRequest(cases[0].request, other, VlessCommand::Tcp, {*parseIP("192.0.2.1"), 80}, Flow::Vision);
  appendVlessRequest(cases[1].request, kId, VlessCommand::Udp, {*parseIP("192.0.2.1"), 53}, Flow::Vision);
  cases[2].request = cat({{0}, Bytes(kId.begin(), kId.end()), {6, 0x0a, 4}, text("xtls"), {1, 0, 80, 1, 1, 2, 3, 4}});
  for (const Case& c : cases) {
    Loop loop;
    Server server(std::make_shared<PipeEnd>(loop));
    Status st = server.session.fromClient(c.request);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    EXPECT_FALSE(server.tcpTarget) << c.name;
  }
}

TEST(VisionStream, RefusesAnOuterStreamWithoutRawRecords) {
  struct NoBypass : PipeEnd {
    using PipeEnd::PipeEnd;
    RecordBypass* recordBypass() override { return nullptr; }
  };
  Loop loop;
  auto end = std::make_shared<NoBypass>(loop);
  auto stream = std::make_shared<VisionStream>(end, kId, tcpRequest());
  std::optional<Status> result;
  stream->start([&](Status st) { result = st; });
  loop.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace orlinq::proxy
