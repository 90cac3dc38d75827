#include "proxy/vision/vision_stream.h"

#include <algorithm>
#include <cstring>

namespace orlinq::proxy {
namespace {

// More than a record's plaintext: each read from the outer stream takes
// all a record has left, so the switch to raw comes between records.
constexpr size_t kReadBuffer = 16384 + 256;

}  // namespace

VisionStream::VisionStream(std::shared_ptr<FarStream> outer, const UserId& id,
                           std::vector<uint8_t> request, vision::Random random)
    : outer_(std::move(outer)),
      request_(std::move(request)),
      writer_(id, vision::Writer::Role::Client, true, std::move(random)),
      reader_(id),
      in_(kReadBuffer) {}

void VisionStream::start(Handler done) {
  auto self = std::static_pointer_cast<VisionStream>(shared_from_this());
  outer_->start([self, done = std::move(done)](Status st) {
    if (st) {
      self->bypass_ = self->outer_->recordBypass();
      if (!self->bypass_)
        st = Error("vision: the connection to the server cannot pass records through "
                   "(REALITY or the engine's own TLS is needed)");
    }
    if (!st) return done(st);
    // The request goes at once, in a block of padding alone: where the
    // server speaks first (SSH, SMTP, ...) the application sends nothing
    // until it has heard the server.
    auto out = std::make_shared<std::vector<uint8_t>>(std::move(self->request_));
    self->request_ = {};
    self->writer_.writeOpening(*out);
    self->outer_->write(*out, [out, done = std::move(done)](Status sent) { done(sent); });
  });
}

void VisionStream::write(std::span<const uint8_t> bytes, Handler done) {
  if (writer_.mode() == vision::Writer::Mode::Raw) return outer_->write(bytes, std::move(done));
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto mode = writer_.write(bytes, *out);
  outer_->write(*out, [out, done = std::move(done)](Status st) { done(st); });
  // The padded bytes are queued ahead of everything written raw.
  if (mode == vision::Writer::Mode::Raw && bypass_) bypass_->sendRaw();
}

ReadResult VisionStream::take(std::span<uint8_t> into) {
  size_t n = std::min(into.size(), pending_.size() - pendingAt_);
  std::memcpy(into.data(), pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  if (pendingAt_ == pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
  }
  return ReadResult::data(n);
}

Status VisionStream::unpad(std::span<const uint8_t> bytes) {
  if (!response_.done()) {
    auto header = response_.feed(bytes);
    if (!header) return header.error();
    bytes = bytes.subspan(*header);
  }
  size_t before = pending_.size();
  auto fed = reader_.feed(bytes, pending_);
  if (!fed) return fed.error();
  writer_.peerBytes(std::span<const uint8_t>(pending_).subspan(before));
  if (fed->direct) {
    // Raw records are TLS 1.3's alone; a server that goes direct for
    // anything else would have our reading leave the outer TLS.
    if (!writer_.innerTls13())
      return Error("vision: the server switched to raw records without inner TLS 1.3");
    // What followed the block in the same record is still plaintext; the
    // outer stream's next bytes are raw.
    auto rest = bytes.subspan(fed->used);
    pending_.insert(pending_.end(), rest.begin(), rest.end());
    rawIn_ = true;
    bypass_->receiveRaw();
  }
  return {};
}

ReadResult VisionStream::readSome(std::span<uint8_t> into) {
  for (;;) {
    if (pendingAt_ < pending_.size()) return take(into);
    if (rawIn_) return outer_->readSome(into);
    ReadResult r = outer_->readSome(in_);
    if (r.kind == ReadResult::Kind::End && !response_.done())
      return ReadResult::failed("vision: closed by the server before answering");
    if (r.kind == ReadResult::Kind::End && !reader_.atBoundary())
      return ReadResult::failed("vision: the server's stream ended inside a block");
    if (r.kind != ReadResult::Kind::Data) return r;
    if (Status st = unpad(std::span<const uint8_t>(in_).first(r.bytes)); !st)
      return ReadResult::failed(st.error().text());
  }
}

}  // namespace orlinq::proxy
