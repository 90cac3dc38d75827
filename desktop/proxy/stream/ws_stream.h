// WebSocket over a TCP or TLS stream: the upgrade (with the first bytes of
// the stream as early data when the path's "ed" asks for it), then each
// write as one masked binary message; pings are answered, a close ends the
// stream and is answered.
#pragma once

#include <asio.hpp>

#include <array>

#include "proxy/plan.h"
#include "proxy/stream/far_stream.h"
#include "proxy/stream/ws_frame.h"

namespace orlinq::proxy {

class WsStream final : public FarStream, private WsFrameReader::Sink {
 public:
  WsStream(asio::io_context& io, std::shared_ptr<FarStream> inner, const VlessPlan& vless);

  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override;
  bool setReadBatch(size_t bytes) override { return inner_->setReadBatch(bytes); }
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override;
  void close() override;
  void setEarlyData(EarlyData early) override { early_ = std::move(early); }

 private:
  void readUpgrade(Handler done);
  void onData(std::span<const uint8_t> payload) override;
  void onPing(std::span<const uint8_t> payload) override;
  void onClose(uint16_t code) override;
  void send(WsOpcode op, std::span<const uint8_t> payload);
  void flush();

  asio::io_context& io_;
  std::shared_ptr<FarStream> inner_;
  std::string path_, host_;
  size_t earlyLimit_ = 0;
  EarlyData early_;
  std::string request_;
  std::unique_ptr<WsUpgradeReader> upgrade_;
  std::vector<uint8_t> handshakeBuf_;

  WsFrameReader reader_;
  uint8_t* out_ = nullptr;  // where data payloads go during a read
  size_t outLen_ = 0;
  std::vector<uint8_t> spill_;  // payload read with the upgrade's answer
  size_t spillAt_ = 0;
  bool spilling_ = false;
  bool closeReceived_ = false, closeSent_ = false;

  std::vector<uint8_t> queue_, sending_;  // frames to send, frames being sent
  std::vector<uint8_t> pong_;  // the latest ping's payload, answered with the next send
  bool pongDue_ = false;
  bool busy_ = false;
  Handler queuedDone_, sendingDone_;  // the caller's write, queued or being sent
};

}  // namespace orlinq::proxy
