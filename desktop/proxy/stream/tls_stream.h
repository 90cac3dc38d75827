// The system's TLS over a TCP stream (the "tls" security with fingerprint
// ""), with OpenSSL on the socket itself: the handshake,
// then records both ways, each direction waiting on the socket for what
// OpenSSL asks (a write may need the socket readable, a read writable).
#pragma once

#include "proxy/stream/far_stream.h"
#include "proxy/stream/openssl_ptr.h"
#include "proxy/stream/tcp_stream.h"
#include "proxy/stream/tls_client.h"

namespace orlinq::proxy {

class TlsStream final : public FarStream {
 public:
  TlsStream(std::shared_ptr<TcpStream> tcp, TlsClient& client) : tcp_(std::move(tcp)), client_(client) {}
  ~TlsStream() override;

  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override;
  bool setReadBatch(size_t bytes) override { return tcp_->setReadBatch(bytes); }
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override;
  void close() override;

 private:
  void handshake(Handler done);
  void continueWrite();
  // Waits on the socket for what the last call's error asks.
  void waitFor(int sslError, Handler then);
  std::string failure(int sslError, const char* what);

  std::shared_ptr<TcpStream> tcp_;
  TlsClient& client_;
  SslPtr ssl_;
  int readWants_ = SSL_ERROR_WANT_READ;
  bool failed_ = false;  // a TLS error: the session is not resumed
  std::span<const uint8_t> writing_;
  Handler writeDone_;
};

}  // namespace orlinq::proxy
