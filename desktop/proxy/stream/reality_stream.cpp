#include "proxy/stream/reality_stream.h"

#include "tls13/reality.h"

namespace orlinq::proxy {
namespace {

constexpr size_t kHeader = tls13::kRecordHeader;
// Records (or socket reads) one call takes before it gives the loop back
// when none of them brought application data: a server's stream of empty
// records, tickets or KeyUpdates is worked through in turns with every
// other connection.
constexpr int kRoundsPerCall = 64;

// Chrome's brand list for its major version: its own brands and a GREASE
// brand whose spelling, version and place follow from the major version.
std::string chromeBrands(int major) {
  static constexpr char kGreaseChars[] = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
  static constexpr const char* kGreaseVersions[] = {"8", "99", "24"};
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  const std::string version = std::to_string(major);
  const std::string brands[3] = {
      std::string("\"Not") + kGreaseChars[major % 11] + "A" + kGreaseChars[(major + 1) % 11] + "Brand\";v=\"" +
          kGreaseVersions[major % 3] + "\"",
      "\"Chromium\";v=\"" + version + "\"", "\"Google Chrome\";v=\"" + version + "\""};
  std::string list[3];
  for (int i = 0; i < 3; ++i) list[kOrders[major % 6][i]] = brands[i];
  return list[0] + ", " + list[1] + ", " + list[2];
}

}  // namespace

std::string RealityStream::spiderRequest(const RealityPlan& plan) {
  // Only a plain path goes on the request line; anything else is "/".
  std::string path = plan.spiderX.empty() || plan.spiderX[0] != '/' ? "/" : plan.spiderX;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      path = "/";
      break;
    }
  }
  // What Chrome on Windows sends for a navigation typed into its address
  // bar, header for header (checked against Debian's chromium).
  const int major = tls13::kChromeMajorVersion;
  return "GET " + path + " HTTP/1.1\r\nHost: " + plan.serverName +
         "\r\nConnection: keep-alive\r\n"
         "sec-ch-ua: " + chromeBrands(major) + "\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "sec-ch-ua-platform: \"Windows\"\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(major) + ".0.0.0 Safari/537.36\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
         "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
         "Sec-Fetch-Site: none\r\n"
         "Sec-Fetch-Mode: navigate\r\n"
         "Sec-Fetch-User: ?1\r\n"
         "Sec-Fetch-Dest: document\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n\r\n";
}

Status RealityStream::makeClient() {
  auto fingerprint = tls13::fingerprintByName(plan_.fingerprint);
  if (!fingerprint) return fingerprint.error().wrap("reality");
  tls13::ClientOptions o;
  o.serverName = plan_.serverName;
  o.fingerprint = *fingerprint;
  tls13::reality::Params params;
  params.serverPublicKey = plan_.publicKey;
  params.shortId = plan_.shortId;
  tls13::reality::configure(o, params);
  // Not the REALITY server: the real site, which must then at least be
  // what it claims (a browser would refuse anything else).
  auto proves = std::move(o.checkCertificate);
  auto site = tls13::storeCheck(trust_, plan_.serverName);
  o.checkCertificate = [proves, site, realSite = realSite_,
                        name = plan_.serverName](const tls13::CertificateChain& chain) -> Status {
    if (proves(chain)) return {};
    if (auto st = site(chain); !st)
      return Error("reality: the server did not prove itself, and its certificate is not valid for " +
                       name + ": " + st.error().text(),
                   st.error().code());
    *realSite = true;
    return {};
  };
  auto c = tls13::Client::start(std::move(o));
  if (!c) return c.error();
  client_ = std::move(*c);
  return {};
}

void RealityStream::start(Handler done) {
  tcp_->start([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
    if (!st) return done(st);
    if (auto made = makeClient(); !made) return done(made.error());
    queueClientOutput();
    handshake(std::move(done));
  });
}

void RealityStream::handshake(Handler done) {
  uint8_t scratch[4096];
  for (;;) {
    if (closed_) return done(Error("reality: closed"));
    auto fed = feedRecord();
    queueClientOutput();
    if (!fed) return done(fed.error());
    if (client_->connected()) {
      if (*realSite_) return visitRealSite(std::move(done));
      return done(Status());
    }
    if (*fed) continue;
    bool ended = false;
    auto got = receive(scratch, ended);
    if (!got) return done(got.error());
    if (ended) return done(Error("reality: the server closed during the handshake"));
    if (!*got) {
      return tcp_->waitReadable([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
        if (!st) return done(st);
        handshake(std::move(done));
      });
    }
  }
}

// What a browser does on the real site: asks for the page, takes the first
// answer and leaves with close_notify. Only HTTP/1.1 is spoken; a site that
// chose h2 is left at once, cleanly.
void RealityStream::visitRealSite(Handler done) {
  if (client_->alpn() != "h2") {
    const std::string request = spiderRequest(plan_);
    if (auto st = client_->write(tls13::ByteView(reinterpret_cast<const uint8_t*>(request.data()),
                                                 request.size()));
        !st)
      return done(st.error());
    queueClientOutput();
    return awaitSiteAnswer(std::move(done));
  }
  (void)client_->close();  // a failed client has its alert queued instead
  queueClientOutput();
  done(Error("reality: the server did not prove itself: the real site " + plan_.serverName +
             " answered (visited and left)"));
}

void RealityStream::awaitSiteAnswer(Handler done) {
  uint8_t scratch[4096];
  const std::string why = "reality: the server did not prove itself: the real site " +
                          plan_.serverName + " answered (visited and left)";
  for (int rounds = 0;; ++rounds) {
    if (rounds == kRoundsPerCall) {
      return asio::post(tcp_->socket().get_executor(), [self = shared_from_this(), this, done = std::move(done)]() mutable {
        awaitSiteAnswer(std::move(done));
      });
    }
    auto fed = feedRecord();
    if (fed && (client_->peerClosed() || !client_->takeApplicationData().empty())) break;
    if (!fed) break;
    if (*fed) continue;
    bool ended = false;
    auto got = receive(scratch, ended);
    if (!got || ended) break;
    if (!*got) {
      return tcp_->waitReadable([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
        if (!st) return done(st);
        awaitSiteAnswer(std::move(done));
      });
    }
  }
  (void)client_->close();  // a failed client has its alert queued instead
  queueClientOutput();
  done(Error(why));
}

bool RealityStream::recordBuffered() const {
  const size_t have = in_.size() - inAt_;
  if (have < kHeader) return false;
  const size_t length = static_cast<size_t>(in_[inAt_ + 3]) << 8 | in_[inAt_ + 4];
  // An oversized record is handed over at its header: the client refuses it.
  return length > tls13::kMaxCiphertext || have >= kHeader + length;
}

Result<bool> RealityStream::feedRecord() {
  if (!recordBuffered()) return false;
  const size_t length = static_cast<size_t>(in_[inAt_ + 3]) << 8 | in_[inAt_ + 4];
  const size_t whole = length > tls13::kMaxCiphertext ? kHeader : kHeader + length;
  auto st = client_->feed(tls13::ByteView(in_.data() + inAt_, whole));
  inAt_ += whole;
  if (!st) return st.error();
  return true;
}

Result<bool> RealityStream::receive(std::span<uint8_t> scratch, bool& ended) {
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  } else if (inAt_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inAt_));
    inAt_ = 0;
  }
  ReadResult r = tcp_->readSome(scratch);
  switch (r.kind) {
    case ReadResult::Kind::Data:
      in_.insert(in_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      return true;
    case ReadResult::Kind::Blocked: return false;
    case ReadResult::Kind::End: ended = true; return false;
    case ReadResult::Kind::Failed: return Error(r.error);
  }
  return false;
}

ReadResult RealityStream::readSome(std::span<uint8_t> into) {
  for (int rounds = 0;; ++rounds) {
    if (plainAt_ < plain_.size()) {
      const size_t n = std::min(into.size(), plain_.size() - plainAt_);
      std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainAt_), n, into.begin());
      plainAt_ += n;
      return ReadResult::data(n);
    }
    if (rawIn_) {
      if (inAt_ < in_.size()) {
        const size_t n = std::min(into.size(), in_.size() - inAt_);
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(inAt_), n, into.begin());
        inAt_ += n;
        return ReadResult::data(n);
      }
      return tcp_->readSome(into);
    }
    if (ended_) return ReadResult::end();
    // Blocked for now; waitReadable finds the buffered record at once.
    if (rounds == kRoundsPerCall) return ReadResult::blocked();
    auto fed = feedRecord();
    queueClientOutput();  // a KeyUpdate's answer, an alert
    if (!fed) return ReadResult::failed(fed.error().text());
    if (*fed) {
      if (client_->peerClosed()) ended_ = true;
      plain_ = client_->takeApplicationData();
      plainAt_ = 0;
      continue;  // an empty record gives nothing: on to the next
    }
    auto got = receive(into, ended_);
    if (!got) return ReadResult::failed(got.error().text());
    if (ended_) {
      if (inAt_ < in_.size()) return ReadResult::failed("reality: the server ended inside a record");
      return ReadResult::end();
    }
    if (!*got) return ReadResult::blocked();
  }
}

void RealityStream::waitReadable(Handler ready) {
  const bool now = plainAt_ < plain_.size() || ended_ || (rawIn_ ? inAt_ < in_.size() : recordBuffered());
  if (now) {
    return asio::post(tcp_->socket().get_executor(),
                      [self = shared_from_this(), ready = std::move(ready)] { ready(Status()); });
  }
  tcp_->waitReadable(std::move(ready));
}

void RealityStream::write(std::span<const uint8_t> bytes, Handler done) {
  if (rawOut_) return queue(Bytes(bytes.begin(), bytes.end()), std::move(done));
  if (auto st = client_->write(tls13::ByteView(bytes.data(), bytes.size())); !st) {
    queueClientOutput();  // the alert
    return asio::post(tcp_->socket().get_executor(),
                      [self = shared_from_this(), done = std::move(done), st] { done(st); });
  }
  queue(client_->takeOutput(), std::move(done));
}

void RealityStream::shutdownSend() {
  // close_notify; the far side may go on sending. Raw bytes have no end
  // marker of their own but the socket's.
  if (rawOut_) return tcp_->shutdownSend();
  if (client_ && client_->connected()) {
    (void)client_->close();
    queueClientOutput();
  }
}

void RealityStream::close() {
  closed_ = true;
  // close_notify, best effort, when nothing else is on its way.
  if (client_ && client_->connected() && !rawOut_ && !sending_ && sendQueue_.empty()) {
    (void)client_->close();
    Bytes last = client_->takeOutput();
    asio::error_code ignored;
    tcp_->socket().send(asio::buffer(last), 0, ignored);
  }
  tcp_->close();
}

void RealityStream::queueClientOutput() {
  Bytes out = client_ ? client_->takeOutput() : Bytes();
  // Once bytes go raw, the socket carries the inner connection's records
  // alone: a record of ours (a KeyUpdate's answer, an alert) would land in
  // the middle of them. The server no longer reads our records.
  if (rawOut_) return;
  if (!out.empty()) queue(std::move(out), nullptr);
}

void RealityStream::queue(Bytes bytes, Handler done) {
  sendQueue_.emplace_back(std::move(bytes), std::move(done));
  flush();
}

void RealityStream::flush() {
  if (sending_ || sendQueue_.empty()) return;
  sending_ = true;
  const Bytes& front = sendQueue_.front().first;
  tcp_->write(std::span<const uint8_t>(front.data(), front.size()),
              [self = shared_from_this(), this](Status st) {
                sending_ = false;
                if (!st) {
                  // Every write waiting behind this one fails with it.
                  auto failed = std::exchange(sendQueue_, {});
                  for (auto& [bytes, done] : failed)
                    if (done) done(st);
                  return;
                }
                Handler done = std::move(sendQueue_.front().second);
                sendQueue_.pop_front();
                if (sendQueue_.empty() && client_) client_->outputSent();
                flush();
                if (done) done(Status());
              });
}

}  // namespace orlinq::proxy
