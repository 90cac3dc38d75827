// Owning pointers for the OpenSSL objects the engine holds.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orlinq::proxy {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;

// The oldest error on this thread's OpenSSL error queue as text, the queue
// emptied; `otherwise` when it holds none.
std::string takeOpenSslError(const std::string& otherwise);

}  // namespace orlinq::proxy
