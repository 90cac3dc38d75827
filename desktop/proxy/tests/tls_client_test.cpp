// The "tls" security against an OpenSSL server on loopback. The system's
// TLS (fingerprint ""): the certificate verifies against SSL_CERT_FILE, and
// a second connection resumes the first one's session, with TLS 1.3 and
// with TLS 1.2. A browser fingerprint: our own client, with Chrome's groups
// (the hybrid chosen), the server name and ALPN as configured, and clear
// refusals of an older TLS and of a certificate for another name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "proxy/stream/browser_tls_stream.h"
#include "proxy/stream/tls_client.h"

namespace orlinq::proxy {
namespace {

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// A self-signed certificate for vless.test, written to `pem`; the server's
// context with it.
SslCtxPtr serverContext(const std::string& pem, int maxVersion) {
  std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vless.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:vless.test"));
  X509_add_ext(cert.get(), san.get(), -1);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  FILE* f = std::fopen(pem.c_str(), "w");
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  return ctx;
}

// A listener on loopback that runs the TLS server side of `connections`
// connections with `ctx`, writing "x" after each handshake, and keeps what
// each one saw.
class LoopbackServer {
 public:
  struct Seen {
    bool handshake = false;
    std::string group, alpn, serverName;
  };

  LoopbackServer(SSL_CTX* ctx, int connections) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    EXPECT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&addr_), len), 0);
    EXPECT_EQ(::listen(listener_.fd, 4), 0);
    ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this, ctx, connections] {
      for (int i = 0; i < connections; ++i) {
        Fd conn{::accept(listener_.fd, nullptr, nullptr)};
        SslPtr ssl(SSL_new(ctx));
        SSL_set_fd(ssl.get(), conn.fd);
        Seen s;
        s.handshake = SSL_accept(ssl.get()) == 1;
        if (s.handshake) {
          const char* group = SSL_get0_group_name(ssl.get());
          s.group = group ? group : "";
          const unsigned char* alpn = nullptr;
          unsigned alpnLen = 0;
          SSL_get0_alpn_selected(ssl.get(), &alpn, &alpnLen);
          s.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
          const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
          s.serverName = name ? name : "";
          SSL_write(ssl.get(), "x", 1);
        }
        seen_.push_back(s);
        SSL_shutdown(ssl.get());
      }
    });
  }
  ~LoopbackServer() { join(); }
  const sockaddr_in& address() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  // What each connection saw, once all were served.
  const std::vector<Seen>& seen() {
    join();
    return seen_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Fd listener_{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in addr_{};
  std::vector<Seen> seen_;
  std::thread thread_;
};

TEST(TlsResume, SecondConnectionResumes) {
  const std::string pem = "/tmp/orlinq-tls-resume-" + std::to_string(getpid()) + ".pem";
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SslCtxPtr ctx = serverContext(pem, version);
    LoopbackServer server(ctx.get(), 2);

    setenv("SSL_CERT_FILE", pem.c_str(), 1);
    VlessPlan plan;
    plan.address = *parseIP("127.0.0.1");
    plan.security = Security::Tls;
    plan.tls.serverName = "vless.test";
    plan.tls.fingerprint = "";
    auto client = TlsClient::create(plan);
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(client) << client.error().text();
    for (bool resumed : {false, true}) {
      Fd conn{::socket(AF_INET, SOCK_STREAM, 0)};
      ASSERT_EQ(::connect(conn.fd, reinterpret_cast<const sockaddr*>(&server.address()), sizeof(sockaddr_in)), 0);
      auto ssl = (*client)->newConnection();
      ASSERT_TRUE(ssl);
      SSL_set_fd(ssl->get(), conn.fd);
      ASSERT_EQ(SSL_connect(ssl->get()), 1) << takeOpenSslError("") << " " << version;
      char byte = 0;
      EXPECT_EQ(SSL_read(ssl->get(), &byte, 1), 1);  // the tickets come before it
      EXPECT_EQ(SSL_version(ssl->get()), version);
      EXPECT_EQ(SSL_session_reused(ssl->get()) == 1, resumed) << version;
      // As the stream ends a connection without a TLS error.
      SSL_set_shutdown(ssl->get(), SSL_SENT_SHUTDOWN);
    }
  }
  std::remove(pem.c_str());
}

// Our own client's "tls" stream toward the server, with the server's
// certificate as the only trusted one; the handshake's outcome.
struct BrowserTlsRun {
  std::string pem;
  asio::io_context io;
  Plan plan;
  Context ctx{io, plan, nullptr};
  VlessPlan vless;
  tls13::X509StorePtr trust{X509_STORE_new()};

  explicit BrowserTlsRun(std::string certificate) : pem(std::move(certificate)) {
    FILE* f = std::fopen(pem.c_str(), "r");
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    X509_STORE_add_cert(trust.get(), cert.get());
    vless.address = *parseIP("127.0.0.1");
    vless.security = Security::Tls;
    vless.tls.serverName = "vless.test";
    vless.tls.fingerprint = "chrome";
  }
  // "ok x" (the server's first byte read) or the error.
  std::string connect(uint16_t port) {
    vless.port = port;
    auto tcp = std::make_shared<TcpStream>(ctx, netstack::Endpoint{vless.address, port});
    auto stream = std::make_shared<BrowserTlsStream>(tcp, vless, trust.get());
    std::optional<std::string> outcome;
    // Tickets come before the byte: read until it arrives.
    std::function<void(Status)> read = [&](Status) {
      uint8_t byte = 0;
      ReadResult r = stream->readSome(std::span<uint8_t>(&byte, 1));
      if (r.kind == ReadResult::Kind::Blocked) return stream->waitReadable(read);
      outcome = r.kind == ReadResult::Kind::Data ? std::string("ok ") + char(byte) : "no data: " + r.error;
    };
    stream->start([&](Status st) {
      if (!st) {
        outcome = st.error().text();
        return;
      }
      stream->waitReadable(read);
    });
    while (!outcome && io.run_one()) {}
    stream->close();
    io.restart();
    return outcome.value_or("loop ran dry");
  }
};

TEST(BrowserTls, HandshakeAsConfigured) {
  const std::string pem = "/tmp/orlinq-browser-tls-" + std::to_string(getpid()) + ".pem";
  struct Case {
    const char* what;
    int maxVersion;
    const char* groups;  // the server's, OpenSSL's names
    std::string serverName;
    std::vector<std::string> alpn;
    std::string want;  // the outcome, or a part of the error
    const char* group = "", *sentName = "", *chosenAlpn = "";
  };
  const Case cases[] = {
      {"hybrid chosen", TLS1_3_VERSION, "X25519MLKEM768:X25519", "vless.test", {}, "ok x",
       "X25519MLKEM768", "vless.test", "h2"},
      {"X25519 only", TLS1_3_VERSION, "X25519", "vless.test", {"http/1.1"}, "ok x", "x25519", "vless.test",
       "http/1.1"},
      {"P-256 by retry", TLS1_3_VERSION, "P-256", "vless.test", {}, "ok x", "secp256r1", "vless.test", "h2"},
      {"TLS 1.2 only", TLS1_2_VERSION, "X25519", "vless.test", {},
       R"(the server vless.test chose a TLS version before 1.3, which the "chrome" fingerprint does not speak; )"
       R"(to reach it, set the outbound's "fingerprint" to "" (the system's TLS))"},
      {"another name", TLS1_3_VERSION, "X25519", "other.test", {}, "certificate refused: hostname mismatch"},
      // No server name: none is sent, and the certificate must name the address.
      {"address", TLS1_3_VERSION, "X25519", "", {}, "certificate refused: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SslCtxPtr ctx = serverContext(pem, c.maxVersion);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), c.groups), 1);
    SSL_CTX_set_alpn_select_cb(
        ctx.get(),
        [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
           void*) {
          // The client's first choice.
          if (inLen == 0 || in[0] + 1u > inLen) return SSL_TLSEXT_ERR_NOACK;
          *out = in + 1;
          *outLen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    LoopbackServer server(ctx.get(), 1);
    BrowserTlsRun run(pem);
    run.vless.tls.serverName = c.serverName;
    run.vless.tls.alpn = c.alpn;
    const std::string outcome = run.connect(server.port());
    EXPECT_NE(outcome.find(c.want), std::string::npos) << c.what << ": " << outcome;
    if (c.want != "ok x") continue;
    ASSERT_EQ(server.seen().size(), 1u);
    const auto& seen = server.seen()[0];
    EXPECT_EQ(seen.group, c.group) << c.what;
    EXPECT_EQ(seen.serverName, c.sentName) << c.what;
    EXPECT_EQ(seen.alpn, c.chosenAlpn) << c.what;
  }
  std::remove(pem.c_str());
}

}  // namespace
}  // namespace orlinq::proxy
