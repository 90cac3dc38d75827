// OpenSSL's own TLS 1.3 server (libssl) over memory buffers, the peer the
// client is tested against, and the certificates it presents.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>

#include "tls13/bytes.h"
#include "tls13/certificate.h"
#include "tls13/client.h"

namespace orlinq::tls13::testing {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

enum class KeyKind { EcdsaP256, EcdsaP384, Rsa, Ed25519, MlDsa65 };

PkeyPtr makeKey(KeyKind kind);

// A certificate for `key` issued by `issuerKey` (self-signed when it is the
// same key) under `issuerCert`'s name; `host` goes into subjectAltName.
X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName, const std::string& host,
                        EVP_PKEY* issuerKey, X509* issuerCert, bool ca, long validFromDays = -1,
                        long validToDays = 30);

// A test CA and a leaf for a host name.
struct Pki {
  PkeyPtr caKey;
  X509Ptr ca;
  X509StorePtr store;  // trusts `ca`
  PkeyPtr leafKey;
  X509Ptr leaf;
  static Pki make(KeyKind leafKind, const std::string& host, long validToDays = 30);
};

struct ServerOptions {
  std::string cipherSuites = "TLS_AES_128_GCM_SHA256";
  std::string groups = "X25519:P-256:P-384";
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  bool requestClientCertificate = false;
  // Runs on the ClientHello before OpenSSL decides anything.
  std::function<int(SSL*)> onClientHello;
  // Further settings on the context before the connection is made from it.
  std::function<void(SSL_CTX*)> configure;
  // A context from makeServerContext, shared by many connections (a server
  // process makes one): the settings above that belong to a context are
  // then its own, and only the key, certificate and onClientHello apply.
  SSL_CTX* context = nullptr;
};

// A context with the settings of `o` for Servers to share.
SslCtxPtr makeServerContext(const ServerOptions& o);

class Server {
 public:
  explicit Server(const ServerOptions& o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void feed(ByteView bytes);
  Bytes take();
  // Advances the handshake; false once it failed.
  bool step();
  bool done() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string read();
  void write(const std::string& s);
  SSL* ssl() { return ssl_; }
  // The last OpenSSL error text (for alerts it received).
  std::string lastError() const { return error_; }
  // The options' onClientHello, called by the context for this connection.
  int onClientHello(SSL* ssl);

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // What the client sent and libssl has not read yet (from inAt_ on), and
  // what libssl wrote for the client; plain buffers behind one BIO, so a
  // connection costs no reallocations and no wiping of OpenSSL's own.
  Bytes in_;
  size_t inAt_ = 0;
  Bytes out_;
  std::string error_;
  std::function<int(SSL*)> onClientHello_;
};

// Moves bytes between the two until neither has anything to say; returns
// the client's first error, if any.
Status pump(Client& client, Server& server, std::function<Bytes(Bytes)> tamper = nullptr);

}  // namespace orlinq::tls13::testing
