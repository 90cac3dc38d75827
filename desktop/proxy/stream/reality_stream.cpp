#include "proxy/stream/reality_stream.h"

#include "proxy/stream/trust_store.h"
#include "tls13/reality.h"

namespace orlinq::proxy {
namespace {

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

Result<tls13::ClientOptions> RealityStream::clientOptions() {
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
  auto site = trustCheck(trust_, plan_.serverName);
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
  return o;
}

// What a browser does on the real site: asks for the page, takes the first
// answer and leaves with close_notify. Only HTTP/1.1 is spoken; a site that
// chose h2 is left at once, cleanly.
void RealityStream::connected(Handler done) {
  if (!*realSite_) return done(Status());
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
  const std::string why = "reality: the server did not prove itself: the real site " +
                          plan_.serverName + " answered (visited and left)";
  for (int rounds = 0;; ++rounds) {
    if (rounds == kRoundsPerCall) {
      return later([this, done = std::move(done)]() mutable { awaitSiteAnswer(std::move(done)); });
    }
    auto fed = feedRecord();
    if (fed && (client_->peerClosed() || !client_->takeApplicationData().empty())) break;
    if (!fed) break;
    if (*fed) continue;
    bool ended = false;
    auto got = receive(ended);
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

}  // namespace orlinq::proxy
