// A REALITY server on TCP for the namespace tests, built on RealityServer
// (OpenSSL's own TLS 1.3 server). A client it authenticates has its
// plaintext relayed to a backend (a VLESS server on plain TCP); anyone else
// reaches the "real site", which answers any GET with a small page and
// appends every byte it received to a log file. With --vision the server
// serves VLESS itself for that user ID instead of relaying: with the Vision
// flow when the client asks for it, and UDP over XUDP. Records are read from the
// socket one at a time (by their 5-byte header) and handed to libssl, so
// nothing after the handshake is taken before it is due.
//
//   reality-test-server --listen IP:PORT (--backend IP:PORT | --vision UUID) --key HEX32
//     --short-id HEX [--short-id HEX ...] --site-cert PEM --site-key PEM
//     --site-log FILE [--suite NAME] [--pad BLOCK] [--empty N] [--tickets N] [--skew S]
//     [--max-diff S] [--min-version A.B.C] [--key-update 1|raw] [--plain-tls 1]
//     [--key-updates N] [--handshake-ccs N]
//
// After each handshake it prints "authenticated" or "real site", then
// "group: NAME", the group of the key exchange (it prefers X25519MLKEM768,
// as current servers do).
// --plain-tls 1: no REALITY; every client is served with the site's
// certificate, as by an ordinary TLS 1.3 server (Vision over "tls").
// --empty N: N empty application-data records right after the handshake.
// --tickets N: N tiny NewSessionTickets, one a record, right after those.
// --pad BLOCK: every encrypted record (handshake included) padded to a
// multiple of BLOCK. --skew S: the server's clock runs S seconds off.
// --key-update 1: a KeyUpdate asking for the client's own, before the
// first data toward the client; --key-update raw (with --vision): one once
// the client's bytes come raw while the server's still go in records.
// --key-updates N: N KeyUpdates, each asking for the client's own, before
// every piece of data toward the client (a hostile server's flood).
// --handshake-ccs N: N ChangeCipherSpec records after the ServerHello.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proxy/testing/reality_vision.h"
#include "testutil/hex.h"
#include "tls13/record.h"
#include "tls13/tests/reality_server.h"
#include "tls13/tests/socket_io.h"

using namespace orlinq::tls13;
using namespace orlinq::tls13::testing;

namespace {

struct Settings {
  std::string listen, backend, siteLog;
  RealityServerOptions reality;
  long skew = 0;
  size_t pad = 0;
  int empty = 0, tickets = 0, keyUpdates = 0, handshakeCcs = 0;
  std::optional<orlinq::proxy::UserId> vision;
  bool keyUpdate = false, keyUpdateOnRaw = false;
};
Settings settings;
std::mutex logMu;

using orlinq::testutil::fromHex;

sockaddr_in endpoint(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const size_t colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}


struct Connection {
  std::string serverSecret;  // hex, from the key log
};

// N records holding `inner` (content, then its type), sealed under the
// server's first traffic secret after `before` records sealed earlier.
// libssl's own sequence numbers are moved past them by N one-byte records
// that are written and thrown away.
Bytes forgedRecords(SSL* ssl, const Connection& c, int n, const Bytes& inner, int before = 0) {
  for (int i = 0; i < n; ++i) SSL_write(ssl, "x", 1);
  const uint16_t id = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
  const HashAlg hash = id == kAes256GcmSha384 ? HashAlg::Sha384 : HashAlg::Sha256;
  const AeadAlg aead = id == kAes256GcmSha384   ? AeadAlg::Aes256Gcm
                       : id == kAes128GcmSha256 ? AeadAlg::Aes128Gcm
                                                : AeadAlg::ChaCha20Poly1305;
  Bytes secret = fromHex(c.serverSecret);
  auto key = TrafficKey::derive(hash, aead, Secret(ByteView(secret)));
  Bytes out;
  const size_t length = inner.size() + 16;
  for (int i = 0; key && i < before; ++i) {
    Bytes skipped;
    const uint8_t none[1] = {23};
    if (!key->seal(ByteView(none, 1), ByteView(none, 1), skipped)) return {};
  }
  for (int i = 0; key && i < n; ++i) {
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), header, header + 5);
    if (!key->seal(ByteView(header, 5), inner, out)) return {};
  }
  return out;
}

void relay(int fd, Server& tls) {
  int back = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b = endpoint(settings.backend);
  if (connect(back, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(back);
    return;
  }
  bool clientOpen = true, backOpen = true, updated = !settings.keyUpdate;
  while (clientOpen || backOpen) {
    pollfd p[2] = {{fd, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                   {back, static_cast<short>(backOpen ? POLLIN : 0), 0}};
    if (poll(p, 2, -1) <= 0) break;
    if (p[0].revents) {
      Bytes record = readRecord(fd);
      if (record.empty()) {
        clientOpen = false;
        shutdown(back, SHUT_WR);
      } else {
        tls.feed(record);
        std::string plain = tls.read();
        if (!plain.empty() && !sendAll(back, Bytes(plain.begin(), plain.end()))) break;
        if (!sendAll(fd, tls.take())) break;
        if (SSL_get_shutdown(tls.ssl()) & SSL_RECEIVED_SHUTDOWN) {
          clientOpen = false;
          shutdown(back, SHUT_WR);
        }
      }
    }
    if (p[1].revents) {
      uint8_t buf[16384];
      ssize_t n = recv(back, buf, sizeof buf, 0);
      if (n <= 0) {
        backOpen = false;
        SSL_shutdown(tls.ssl());
        sendAll(fd, tls.take());
        shutdown(fd, SHUT_WR);
      } else {
        if (!updated && SSL_key_update(tls.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1) {
          updated = true;
          std::printf("key update\n");
          std::fflush(stdout);
        }
        for (int i = 0; i < settings.keyUpdates; ++i)
          if (SSL_key_update(tls.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1) SSL_do_handshake(tls.ssl());
        tls.write(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
        if (!sendAll(fd, tls.take())) break;
      }
    }
  }
  close(back);
}

void realSite(int fd, Server& tls) {
  std::string request;
  for (;;) {
    Bytes record = readRecord(fd);
    if (record.empty()) return;
    tls.feed(record);
    std::string plain = tls.read();
    {
      std::lock_guard lock(logMu);
      std::ofstream(settings.siteLog, std::ios::app | std::ios::binary) << plain;
    }
    request += plain;
    if (request.find("\r\n\r\n") != std::string::npos && request.rfind("GET ", 0) == 0) {
      tls.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                "Connection: close\r\n\r\nreal site ok\n");
      SSL_shutdown(tls.ssl());
      sendAll(fd, tls.take());
      return;
    }
    if (!sendAll(fd, tls.take()) || (SSL_get_shutdown(tls.ssl()) & SSL_RECEIVED_SHUTDOWN)) return;
  }
}

void serve(int fd) {
  RealityServerOptions o = settings.reality;
  o.now = static_cast<uint32_t>(std::time(nullptr) + settings.skew);
  RealityServer server(o);
  Server& tls = server.tls();
  Connection c;
  SSL_set_app_data(tls.ssl(), &c);
  SSL_set_num_tickets(tls.ssl(), 0);
  if (settings.pad) SSL_set_block_padding(tls.ssl(), settings.pad);
  bool ok = true, first = true;
  while (ok && !tls.done()) {
    Bytes record = readRecord(fd);
    if (record.empty()) break;
    tls.feed(record);
    ok = tls.step();
    Bytes out = tls.take();
    if (first && settings.handshakeCcs > 0 && out.size() >= 5) {
      // after the ServerHello, the flight's first record
      const size_t at = std::min(out.size(), 5 + size_t(out[3] << 8 | out[4]));
      Bytes ccs;
      for (int i = 0; i < settings.handshakeCcs; ++i) ccs.insert(ccs.end(), {20, 3, 3, 0, 1, 1});
      out.insert(out.begin() + static_cast<long>(at), ccs.begin(), ccs.end());
    }
    first = first && out.empty();
    ok = sendAll(fd, out) && ok;
  }
  if (ok && tls.done()) {
    const char* group = SSL_group_to_name(tls.ssl(), SSL_get_negotiated_group(tls.ssl()));
    std::printf("%s\ngroup: %s\n", server.authenticated() ? "authenticated" : "real site",
                group ? group : "unknown");
    std::fflush(stdout);
    if (server.authenticated()) {
      if (settings.empty > 0) {
        Bytes empties = forgedRecords(tls.ssl(), c, settings.empty, {23});
        tls.take();  // the placeholders
        sendAll(fd, empties);
      }
      if (settings.tickets > 0) {
        // NewSessionTicket: lifetime, age_add, no nonce, a 1-byte ticket,
        // no extensions; then the handshake type.
        const Bytes ticket = {4, 0, 0, 14, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 1, 7, 0, 0, 22};
        Bytes tickets = forgedRecords(tls.ssl(), c, settings.tickets, ticket, settings.empty);
        tls.take();
        sendAll(fd, tickets);
      }
      if (settings.vision) {
        orlinq::proxy::testing::serveVision(fd, tls, *settings.vision, [](const std::string& line) {
          std::lock_guard lock(logMu);
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        }, settings.keyUpdateOnRaw);
      } else {
        relay(fd, tls);
      }
    } else {
      realSite(fd, tls);
    }
  } else {
    std::printf("handshake failed: %s\n", tls.lastError().c_str());
    std::fflush(stdout);
  }
  close(fd);
}

// A thread for each connection, kept for the next once its connection
// ends, so many short connections do not each pay for a new thread, stack
// and heap.
class Workers {
 public:
  void hand(int fd) {
    bool more = false;
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(fd);
      more = waiting_.size() > idle_;
    }
    if (more) std::thread([this] { run(); }).detach();
    else ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        ready_.wait(lock, [this] { return !waiting_.empty(); });
        --idle_;
        fd = waiting_.front();
        waiting_.pop_front();
      }
      serve(fd);
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  size_t idle_ = 0;
};
Workers workers;

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") settings.listen = v;
    else if (k == "--backend") settings.backend = v;
    else if (k == "--vision") {
      std::string hex;
      for (char ch : v)
        if (ch != '-') hex += ch;
      Bytes b = fromHex(hex);
      if (b.size() != 16) {
        std::cerr << "--vision needs a UUID\n";
        return 2;
      }
      settings.vision.emplace();
      std::memcpy(settings.vision->data(), b.data(), 16);
    } else if (k == "--key") std::memcpy(settings.reality.privateKey.data(), fromHex(v).data(), 32);
    else if (k == "--short-id") {
      std::array<uint8_t, 8> id{};
      Bytes b = fromHex(v);
      std::memcpy(id.data(), b.data(), std::min<size_t>(b.size(), 8));
      settings.reality.shortIds.insert(id);
    } else if (k == "--site-cert") cert = v;
    else if (k == "--site-key") key = v;
    else if (k == "--site-log") settings.siteLog = v;
    else if (k == "--plain-tls") settings.reality.plainTls = v == "1";
    else if (k == "--suite") settings.reality.cipherSuites = v;
    else if (k == "--pad") settings.pad = std::stoul(v);
    else if (k == "--empty") settings.empty = std::stoi(v);
    else if (k == "--tickets") settings.tickets = std::stoi(v);
    else if (k == "--key-updates") settings.keyUpdates = std::stoi(v);
    else if (k == "--handshake-ccs") settings.handshakeCcs = std::stoi(v);
    else if (k == "--skew") settings.skew = std::stol(v);
    else if (k == "--key-update") {
      settings.keyUpdate = v == "1";
      settings.keyUpdateOnRaw = v == "raw";
    }
    else if (k == "--max-diff") settings.reality.maxTimeDiff = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--min-version") {
      unsigned a = 0, b = 0, c = 0;
      std::sscanf(v.c_str(), "%u.%u.%u", &a, &b, &c);
      settings.reality.minVersion = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
    } else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  FILE* cf = std::fopen(cert.c_str(), "r");
  FILE* kf = std::fopen(key.c_str(), "r");
  if (!cf || !kf || settings.listen.empty() || (settings.backend.empty() && !settings.vision) || settings.siteLog.empty()) {
    std::cerr << "needs --listen, --backend or --vision, --site-cert, --site-key and --site-log\n";
    return 2;
  }
  settings.reality.siteCert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  settings.reality.siteKey = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  std::fclose(kf);
  // One context for every connection; each connection's server traffic
  // secret goes to its Connection (for the forged records above).
  ServerOptions shared;
  shared.cipherSuites = settings.reality.cipherSuites;
  shared.groups = settings.reality.groups;
  SslCtxPtr context = makeServerContext(shared);
  SSL_CTX_set_keylog_callback(context.get(), [](const SSL* ssl, const char* line) {
    std::string l(line);
    const std::string label = "SERVER_TRAFFIC_SECRET_0 ";
    if (l.rfind(label, 0) == 0)
      static_cast<Connection*>(SSL_get_app_data(ssl))->serverSecret = l.substr(l.rfind(' ') + 1);
  });
  settings.reality.context = context.get();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = endpoint(settings.listen);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("ready %d\n", ntohs(a.sin_port));  // port 0 asks for any
  std::fflush(stdout);
  // Freed memory stays with the process for the next connection rather
  // than going back to the kernel (and faulting in again) each time.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  for (;;) {
    int fd = accept(s, nullptr, nullptr);
    if (fd >= 0) workers.hand(fd);
  }
}
