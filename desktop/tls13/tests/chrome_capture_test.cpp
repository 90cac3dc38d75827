// Our hello against a fresh capture from Debian's chromium: the browser
// connects to a listener on loopback (its resolver maps every name there),
// and the first record it sends is taken apart beside ours. GREASE values
// and the extension order are drawn per connection by both, so they are
// compared as kinds; everything else must match, and the record size must
// be Chrome's once the ECH GREASE payload (drawn from four sizes) is
// accounted for.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "tls13/client.h"
#include "tls13/reality.h"
#include "tls13/tests/hello_parse.h"

namespace orlinq::tls13 {
namespace {

using namespace testing::hello;

constexpr char kHost[] = "www.example.com";

// The first record of the first connection to a loopback listener, made
// by chromium opening https://www.example.com:PORT/.
Bytes captureChromeHello() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l, 4), 0);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto record = std::async(std::launch::async, [l] {
    Bytes got;
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return got;
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[4096];
    while (got.size() < 5 || got.size() < 5 + size_t(got[3] << 8 | got[4])) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    close(c);
    return got;
  });

  const auto profile = std::filesystem::temp_directory_path() /
                       ("orlinq-chromium-" + std::to_string(getpid()));
  const std::string cmd = "timeout 120 chromium --headless --no-sandbox --disable-gpu"
                          " --no-first-run --user-data-dir=" + profile.string() +
                          " --host-resolver-rules='MAP * 127.0.0.1' --dump-dom https://" +
                          kHost + ":" + std::to_string(port) + "/ >/dev/null 2>&1";
  std::system(cmd.c_str());  // fails to load the page, by design
  std::filesystem::remove_all(profile);
  shutdown(l, SHUT_RDWR);
  close(l);
  return record.get();
}

Bytes ourHello(bool reality) {
  ClientOptions o;
  o.serverName = kHost;
  o.checkCertificate = [](const CertificateChain&) -> Status { return {}; };
  if (reality) {
    reality::Params params;
    params.serverPublicKey.fill(9);
    reality::configure(o, params);
  }
  auto c = Client::start(std::move(o));
  EXPECT_TRUE(c.ok());
  return (*c)->takeOutput();
}

std::vector<uint16_t> withoutGrease(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (uint16_t x : v) out.push_back(grease(x) ? 0x0a0a : x);
  return out;
}

std::vector<uint16_t> list16(const Bytes& body, size_t lengthBytes) {
  std::vector<uint16_t> out;
  for (size_t at = lengthBytes; at + 1 < body.size(); at += 2) out.push_back(u16(body, at));
  return withoutGrease(out);
}

// (group, share size) in order.
std::vector<std::pair<uint16_t, size_t>> shares(const Bytes& body) {
  std::vector<std::pair<uint16_t, size_t>> out;
  for (size_t at = 2; at + 4 <= body.size();) {
    uint16_t g = u16(body, at), n = u16(body, at + 2);
    out.push_back({grease(g) ? 0x0a0a : g, n});
    at += 4 + n;
  }
  return out;
}

TEST(ChromeCapture, OurHelloHasChromesFieldsAndSize) {
  const Bytes chromeWire = captureChromeHello();
  ASSERT_GT(chromeWire.size(), 5u) << "chromium sent no hello (is it installed?)";
  const Parsed chrome = parse(chromeWire);
  const std::set<uint16_t> chromeExts(chrome.order.begin(), chrome.order.end());

  for (bool reality : {false, true}) {
    SCOPED_TRACE(reality ? "reality" : "plain");
    const Bytes oursWire = ourHello(reality);
    const Parsed ours = parse(oursWire);
    EXPECT_EQ(hex(ours.record).substr(0, 6), hex(chrome.record).substr(0, 6));
    EXPECT_EQ(withoutGrease(ours.suites), withoutGrease(chrome.suites));
    EXPECT_EQ(ours.sessionId.size(), chrome.sessionId.size());
    EXPECT_EQ(hex(ours.compression), hex(chrome.compression));

    // The same extensions, GREASE at both ends, the rest in some order.
    ASSERT_EQ(ours.order.size(), chrome.order.size());
    EXPECT_TRUE(grease(ours.order.front()) && grease(ours.order.back()));
    std::set<uint16_t> a, b;
    for (uint16_t t : ours.order) a.insert(grease(t) ? 0x0a0a : t);
    for (uint16_t t : chrome.order) b.insert(grease(t) ? 0x0a0a : t);
    EXPECT_EQ(a, b);

    EXPECT_EQ(list16(ours.ext.at(ext::kSupportedGroups), 2),
              list16(chrome.ext.at(ext::kSupportedGroups), 2));
    EXPECT_EQ(list16(ours.ext.at(ext::kSignatureAlgorithms), 2),
              list16(chrome.ext.at(ext::kSignatureAlgorithms), 2));
    EXPECT_EQ(shares(ours.ext.at(ext::kKeyShare)), shares(chrome.ext.at(ext::kKeyShare)));
    // Bodies without random parts are equal byte for byte.
    for (uint16_t t : {ext::kServerName, ext::kStatusRequest, ext::kEcPointFormats, ext::kAlpn,
                       ext::kApplicationSettings, ext::kCompressCertificate, ext::kPskModes,
                       ext::kTrustAnchors, ext::kRenegotiationInfo, ext::kSct,
                       ext::kExtendedMasterSecret, ext::kSessionTicket})
      EXPECT_EQ(hex(ours.ext.at(t)), hex(chrome.ext.at(t))) << t;

    // The size, with Chrome's ECH GREASE payload in place of ours.
    auto payload = [](const Parsed& p) { return size_t{u16(p.ext.at(ext::kEch), 40)}; };
    EXPECT_EQ(oursWire.size() - payload(ours) + payload(chrome), chromeWire.size());
  }
}

TEST(ChromeCapture, OurExtensionOrderVariesBetweenConnections) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 4; ++i) orders.insert(parse(ourHello(false)).order);
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
}  // namespace orlinq::tls13
