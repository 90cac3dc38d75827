// TLS 1.3 over a TCP stream with our own client (desktop/tls13), whose hello
// is shaped like a browser's. The handshake runs on start(); then records go
// both ways. A subclass chooses the client's options and what happens once
// the handshake is done.
//
// Received bytes go into one buffer per stream, in large reads; records are
// decrypted where they lie and their plaintext copied once, into the
// caller's buffer, as many records a read as fit. A record is decrypted only
// once the previous one's plaintext has all been read; once a flow has asked
// for the RecordBypass, a read gives at most one record's plaintext, so the
// flow can switch to raw bytes at a record boundary.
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

// A stream's receive buffer: its bytes are not cleared when it is made, so
// the pages a short exchange (a handshake) never reaches are never touched
// and cost no resident memory.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  explicit ReceiveBuffer(size_t size) : bytes_(new uint8_t[size]), size_(size) {}
  uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

class Tls13Stream : public FarStream, public RecordBypass {
 public:
  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override;
  bool setReadBatch(size_t bytes) override { return tcp_->setReadBatch(bytes); }
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override;
  void close() override;
  RecordBypass* recordBypass() override {
    oneRecordPerRead_ = true;
    return this;
  }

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
  Result<bool> receive(bool& ended);
  // Sends what the client has queued (records, alerts) after the queue.
  void queueClientOutput();
  // Runs `next` on the loop later, with the stream kept alive.
  void later(std::function<void()> next);

  std::shared_ptr<TcpStream> tcp_;
  std::unique_ptr<tls13::Client> client_;

 private:
  void handshake(Handler done);
  // The size of the record at inAt_ once all of it is in (an oversized
  // one's header alone: the client refuses it), else 0.
  size_t wholeRecord() const;
  bool recordBuffered() const { return wholeRecord() > 0; }
  // Gives the receive buffer back when it holds nothing: an idle stream
  // keeps none.
  void releaseIfDrained();
  void queue(Bytes bytes, Handler done);
  void flush();

  std::string label_;
  // Received bytes [inAt_, inEnd_) not yet taken as records; before them,
  // [plainAt_, plainEnd_), the plaintext of the last record opened in place
  // not yet read. Empty (no capacity) while nothing is buffered.
  ReceiveBuffer in_;
  size_t inAt_ = 0, inEnd_ = 0;
  size_t plainAt_ = 0, plainEnd_ = 0;
  bool oneRecordPerRead_ = false;
  bool rawIn_ = false, rawOut_ = false, ended_ = false, closed_ = false;
  std::deque<std::pair<Bytes, Handler>> sendQueue_;
  bool sending_ = false;
};

}  // namespace orlinq::proxy
