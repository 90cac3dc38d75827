#include "proxy/stream/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/ip.h"
#include "proxy/stream/trust_store.h"

namespace orlinq::proxy {

std::string takeOpenSslError(const std::string& otherwise) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return otherwise;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

std::vector<std::string> TlsClient::alpnFor(const VlessPlan& v) {
  if (v.transport == Transport::WebSocket) return {"http/1.1"};
  if (!v.tls.alpn.empty()) return v.tls.alpn;
  return {"h2", "http/1.1"};
}

Result<std::unique_ptr<TlsClient>> TlsClient::create(const VlessPlan& v) {
  std::unique_ptr<TlsClient> c(new TlsClient);
  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!c->ctx_) return Error("tls: " + takeOpenSslError("no client context"));
  SSL_CTX* ctx = c->ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that ends the stream without close_notify ends it; the bytes
  // carried inside have their own framing.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (auto st = loadTrustStore(ctx); !st) return st.error().wrap("tls");
  std::vector<uint8_t> alpn;
  for (const std::string& p : alpnFor(v)) {
    alpn.push_back(static_cast<uint8_t>(p.size()));
    alpn.insert(alpn.end(), p.begin(), p.end());
  }
  if (SSL_CTX_set_alpn_protos(ctx, alpn.data(), static_cast<unsigned>(alpn.size())) != 0)
    return Error("tls: alpn: " + takeOpenSslError("refused"));
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TlsClient::onNewSession);
  SSL_CTX_set_app_data(ctx, c.get());

  c->name_ = v.tls.serverName.empty() ? v.address.str() : v.tls.serverName;
  c->nameIsAddress_ = v.tls.serverName.empty() || parseIP(v.tls.serverName).has_value();
  return c;
}

TlsClient::~TlsClient() {
  // Sessions go before the context they came from.
  sessions_.clear();
}

int TlsClient::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!SSL_SESSION_is_resumable(session)) return 0;
  self->sessions_.emplace_back(session);  // owned from here
  if (self->sessions_.size() > kSessions) self->sessions_.pop_front();
  return 1;
}

Result<SslPtr> TlsClient::newConnection() {
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return Error("tls: " + takeOpenSslError("no connection state"));
  if (nameIsAddress_) {
    // No SNI for an address; the certificate must carry it as an IP entry.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name_.c_str()) != 1)
      return Error("tls: address " + name_ + ": " + takeOpenSslError("refused"));
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), name_.c_str()) != 1 || SSL_set1_host(ssl.get(), name_.c_str()) != 1)
      return Error("tls: server name " + name_ + ": " + takeOpenSslError("refused"));
  }
  while (!sessions_.empty()) {
    SslSessionPtr s = std::move(sessions_.back());
    sessions_.pop_back();
    if (SSL_SESSION_is_resumable(s.get()) && SSL_set_session(ssl.get(), s.get()) == 1) break;
  }
  return ssl;
}

}  // namespace orlinq::proxy
