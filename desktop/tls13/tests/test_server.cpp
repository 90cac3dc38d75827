#include "tls13/tests/test_server.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace orlinq::tls13::testing {

PkeyPtr makeKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::EcdsaP256: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::EcdsaP384: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case KeyKind::Rsa: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case KeyKind::Ed25519: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    case KeyKind::MlDsa65: return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-65"));
  }
  return nullptr;
}

X509Ptr makeCertificate(EVP_PKEY* key, const std::string& cn, const std::string& host,
                        EVP_PKEY* issuerKey, X509* issuerCert, bool ca, long from, long to) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(std::hash<std::string>{}(cn) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), to * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    if (!host.empty()) add(NID_subject_alt_name, "DNS:" + host);
  }
  const bool edwards = EVP_PKEY_is_a(issuerKey, "ED25519");
  X509_sign(x.get(), issuerKey, edwards ? nullptr : EVP_sha256());
  return x;
}

Pki Pki::make(KeyKind leafKind, const std::string& host, long validToDays) {
  static int serial = 0;
  Pki p;
  p.caKey = makeKey(KeyKind::EcdsaP256);
  p.ca = makeCertificate(p.caKey.get(), "Test CA " + std::to_string(++serial), "", p.caKey.get(), nullptr, true, -1, 365);
  p.store.reset(X509_STORE_new());
  X509_STORE_add_cert(p.store.get(), p.ca.get());
  p.leafKey = makeKey(leafKind);
  p.leaf = makeCertificate(p.leafKey.get(), host, host, p.caKey.get(), p.ca.get(), false,
                           validToDays < 0 ? -30 : -1, validToDays);
  return p;
}

namespace {

// A BIO over the Server's own two buffers: libssl reads what feed() put in
// and writes what take() hands out.
struct Buffers {
  Bytes& in;
  size_t& inAt;
  Bytes& out;
};

BIO_METHOD* buffersMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test server buffers");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_read(m, [](BIO* b, char* to, int size) {
      auto* buf = static_cast<Buffers*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      const size_t left = buf->in.size() - buf->inAt;
      if (left == 0) {
        BIO_set_retry_read(b);
        return -1;
      }
      const size_t n = std::min(left, static_cast<size_t>(size));
      std::memcpy(to, buf->in.data() + buf->inAt, n);
      buf->inAt += n;
      if (buf->inAt == buf->in.size()) {
        buf->in.clear();
        buf->inAt = 0;
      }
      return static_cast<int>(n);
    });
    BIO_meth_set_write(m, [](BIO* b, const char* from, int size) {
      auto* buf = static_cast<Buffers*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      // Room for a 64 KiB write's records at once: out is taken whole
      // after each write and would otherwise grow from nothing each time.
      if (buf->out.empty()) buf->out.reserve(std::max<size_t>(size, 80 * 1024));
      buf->out.insert(buf->out.end(), from, from + size);
      return size;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      auto* buf = static_cast<Buffers*>(BIO_get_data(b));
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return static_cast<long>(buf->in.size() - buf->inAt);
        default: return 0;
      }
    });
    BIO_meth_set_destroy(m, [](BIO* b) {
      delete static_cast<Buffers*>(BIO_get_data(b));
      return 1;
    });
    return m;
  }();
  return method;
}

// The Server an SSL belongs to, for the context's callbacks.
int serverIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

SslCtxPtr makeServerContext(const ServerOptions& o) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx.get(), o.cipherSuites.c_str());
  SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str());
  SSL_CTX_set_num_tickets(ctx.get(), 2);
  if (o.requestClientCertificate)
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_client_hello_cb(
      ctx.get(),
      [](SSL* s, int*, void*) {
        auto* server = static_cast<Server*>(SSL_get_ex_data(s, serverIndex()));
        return server ? server->onClientHello(s) : SSL_CLIENT_HELLO_SUCCESS;
      },
      nullptr);
  if (o.configure) o.configure(ctx.get());
  return ctx;
}

Server::Server(const ServerOptions& o) : onClientHello_(o.onClientHello) {
  if (o.context) {
    SSL_CTX_up_ref(o.context);
    ctx_ = o.context;
  } else {
    ctx_ = makeServerContext(o).release();
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_ex_data(ssl_, serverIndex(), this);
  if (o.cert) SSL_use_certificate(ssl_, o.cert);
  if (o.key) SSL_use_PrivateKey(ssl_, o.key);
  BIO* bio = BIO_new(buffersMethod());
  BIO_set_data(bio, new Buffers{in_, inAt_, out_});
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

int Server::onClientHello(SSL* ssl) { return onClientHello_ ? onClientHello_(ssl) : SSL_CLIENT_HELLO_SUCCESS; }

Server::~Server() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void Server::feed(ByteView b) { in_.insert(in_.end(), b.begin(), b.end()); }

Bytes Server::take() { return std::exchange(out_, {}); }

bool Server::step() {
  if (done()) return true;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
  char buf[256];
  ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
  error_ = buf;
  ERR_clear_error();
  return false;
}

std::string Server::read() {
  std::string s;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ && ERR_peek_last_error() != 0) {
        char e[256];
        ERR_error_string_n(ERR_peek_last_error(), e, sizeof e);
        error_ = e;
      }
      ERR_clear_error();
      return s;
    }
    s.append(buf, static_cast<size_t>(n));
  }
}

void Server::write(const std::string& s) { SSL_write(ssl_, s.data(), static_cast<int>(s.size())); }

Status pump(Client& client, Server& server, std::function<Bytes(Bytes)> tamper) {
  for (int round = 0; round < 20; ++round) {
    Bytes c = client.takeOutput();
    if (!c.empty()) server.feed(c);
    server.step();
    Bytes s = server.take();
    if (c.empty() && s.empty()) return {};
    if (tamper) s = tamper(std::move(s));
    if (!s.empty())
      if (auto st = client.feed(s); !st) {
        Bytes alert = client.takeOutput();
        server.feed(alert);
        server.step();
        server.read();
        return st;
      }
  }
  return Error("pump: no end");
}

}  // namespace orlinq::tls13::testing
