// TLS 1.3 over a TCP stream with our own client (desktop/tls13), whose hello
// is shaped like a browser's. The handshake runs on start(); then records go
// both ways. A subclass chooses the client's options and what happens once
// the handshake is done.
//
// Received records are decrypted one at a time, only once the previous
// one's plaintext has all been read, so a flow can switch to raw bytes at a
// record boundary (RecordBypass).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "proxy/stream/far_stream.h"
#include "proxy/stream/tcp_stream.h"
#include "tls13/client.h"

namespace orlinq::proxy {

using tls13::Bytes;

class Tls13Stream : public FarStream, public RecordBypass {
 public:
  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override;
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override;
  void close() override;
  RecordBypass* recordBypass() override { return this; }

  void sendRaw() override { rawOut_ = true; }
  void receiveRaw() override { rawIn_ = true; }

 protected:
  // `label` starts every error text of the stream ("tls", "reality").
  Tls13Stream(std::shared_ptr<TcpStream> tcp, std::string label)
      : tcp_(std::move(tcp)), label_(std::move(label)) {}

  // The client's options for this connection.
  virtual Result<tls13::ClientOptions> clientOptions() = 0;
  // Runs once the handshake is done; what it passes to `done` ends start().
  virtual void connected(Handler done) { done(Status()); }
  // The error a failed handshake reports.
  virtual Error handshakeFailed(Error e) { return e; }

  // Records (or socket reads) one call takes before it gives the loop back
  // when none of them brought application data: a server's stream of empty
  // records, tickets or KeyUpdates is worked through in turns with every
  // other connection.
  static constexpr int kRoundsPerCall = 64;

  // Feeds the next whole received record to the client, if there is one.
  Result<bool> feedRecord();
  // Reads what the socket has into the receive buffer; false when blocked.
  Result<bool> receive(std::span<uint8_t> scratch, bool& ended);
  // Sends what the client has queued (records, alerts) after the queue.
  void queueClientOutput();
  // Runs `next` on the loop later, with the stream kept alive.
  void later(std::function<void()> next);

  std::shared_ptr<TcpStream> tcp_;
  std::unique_ptr<tls13::Client> client_;

 private:
  void handshake(Handler done);
  bool recordBuffered() const;
  void queue(Bytes bytes, Handler done);
  void flush();

  std::string label_;
  Bytes in_;  // received bytes not yet fed, from inAt_
  size_t inAt_ = 0;
  Bytes plain_;  // the current record's plaintext, from plainAt_
  size_t plainAt_ = 0;
  bool rawIn_ = false, rawOut_ = false, ended_ = false, closed_ = false;
  std::deque<std::pair<Bytes, Handler>> sendQueue_;
  bool sending_ = false;
};

}  // namespace orlinq::proxy
