#include "proxy/stream/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace orlinq::proxy {

TlsStream::~TlsStream() {
  // OpenSSL drops a TLS 1.2 session whose connection ends without
  // close_notify; one that ended without a TLS error stays resumable.
  if (ssl_ && !failed_) SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
}

void TlsStream::start(Handler done) {
  tcp_->start([self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
    if (!st) return done(st);
    auto ssl = client_.newConnection();
    if (!ssl) return done(ssl.error());
    ssl_ = std::move(*ssl);
    if (SSL_set_fd(ssl_.get(), static_cast<int>(tcp_->socket().native_handle())) != 1)
      return done(Error("tls: " + takeOpenSslError("socket refused")));
    handshake(std::move(done));
  });
}

void TlsStream::handshake(Handler done) {
  ERR_clear_error();
  int r = SSL_connect(ssl_.get());
  if (r == 1) return done(Status());
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    return waitFor(e, [self = shared_from_this(), this, done = std::move(done)](Status st) mutable {
      if (!st) return done(st);
      handshake(std::move(done));
    });
  }
  done(Error(failure(e, "tls handshake")));
}

// The reason a call failed: a certificate that did not verify is named by
// its verification error.
std::string TlsStream::failure(int e, const char* what) {
  failed_ = true;
  std::string why;
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
    why = takeOpenSslError("connection closed by the server");
  } else {
    why = takeOpenSslError("error " + std::to_string(e));
  }
  return std::string(what) + ": " + why;
}

void TlsStream::waitFor(int sslError, Handler then) {
  auto direction = sslError == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write
                                                     : asio::socket_base::wait_read;
  tcp_->socket().async_wait(direction, [self = shared_from_this(), then = std::move(then)](
                                           const asio::error_code& ec) {
    then(ec ? Status(socketError("wait", ec)) : Status());
  });
}

ReadResult TlsStream::readSome(std::span<uint8_t> into) {
  ERR_clear_error();
  size_t n = 0;
  if (SSL_read_ex(ssl_.get(), into.data(), into.size(), &n) == 1) return ReadResult::data(n);
  int e = SSL_get_error(ssl_.get(), 0);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    readWants_ = e;
    return ReadResult::blocked();
  }
  if (e == SSL_ERROR_ZERO_RETURN) return ReadResult::end();
  return ReadResult::failed(failure(e, "tls read"));
}

void TlsStream::waitReadable(Handler ready) {
  // Bytes OpenSSL already holds are readable without the socket.
  if (SSL_has_pending(ssl_.get())) {
    return asio::post(tcp_->socket().get_executor(),
                      [self = shared_from_this(), ready = std::move(ready)] { ready(Status()); });
  }
  waitFor(readWants_, std::move(ready));
}

void TlsStream::write(std::span<const uint8_t> bytes, Handler done) {
  writing_ = bytes;
  writeDone_ = std::move(done);
  continueWrite();
}

void TlsStream::continueWrite() {
  while (!writing_.empty()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_.get(), writing_.data(), writing_.size(), &n) == 1) {
      writing_ = writing_.subspan(n);
      continue;
    }
    int e = SSL_get_error(ssl_.get(), 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return waitFor(e, [self = shared_from_this(), this](Status st) {
        if (!st) return std::exchange(writeDone_, nullptr)(st);
        continueWrite();
      });
    }
    return std::exchange(writeDone_, nullptr)(Error(failure(e, "tls write")));
  }
  // Completes from the loop, as an asynchronous write would.
  asio::post(tcp_->socket().get_executor(), [self = shared_from_this(), this] {
    std::exchange(writeDone_, nullptr)(Status());
  });
}

void TlsStream::shutdownSend() {
  // close_notify, best effort: the far side may go on sending.
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

void TlsStream::close() { tcp_->close(); }

}  // namespace orlinq::proxy
