// VLESS with the Vision flow over an outer stream that can pass records
// through (our own TLS, REALITY): the request header goes once connected,
// with a block of padding alone, the response header and the server's padding are
// taken off what comes back, and each direction switches the outer
// stream to raw records when its "direct" block has gone by. What the
// caller writes and reads is the inner connection's bytes alone.
#pragma once

#include <memory>
#include <vector>

#include "proxy/stream/far_stream.h"
#include "proxy/vision/vision_codec.h"
#include "proxy/vless.h"

namespace orlinq::proxy {

class VisionStream final : public FarStream {
 public:
  // `request`: the VLESS request header, with the Vision flow in it.
  VisionStream(std::shared_ptr<FarStream> outer, const UserId& id, std::vector<uint8_t> request,
               vision::Random random = vision::defaultRandom());

  void start(Handler done) override;
  ReadResult readSome(std::span<uint8_t> into) override;
  void waitReadable(Handler ready) override { outer_->waitReadable(std::move(ready)); }
  bool setReadBatch(size_t bytes) override { return outer_->setReadBatch(bytes); }
  void write(std::span<const uint8_t> bytes, Handler done) override;
  void shutdownSend() override { outer_->shutdownSend(); }
  void close() override { outer_->close(); }

 private:
  ReadResult take(std::span<uint8_t> into);
  Status unpad(std::span<const uint8_t> bytes);

  std::shared_ptr<FarStream> outer_;
  RecordBypass* bypass_ = nullptr;
  std::vector<uint8_t> request_;
  vision::Writer writer_;
  vision::Reader reader_;
  VlessResponseReader response_;
  bool rawIn_ = false;
  std::vector<uint8_t> in_;       // what the outer stream gave
  std::vector<uint8_t> pending_;  // unpadded, not yet read
  size_t pendingAt_ = 0;
};

}  // namespace orlinq::proxy
