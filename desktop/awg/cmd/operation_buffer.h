// Splits the configuration socket's byte stream into operations (each ended by
// an empty line). Bounded: an operation may hold at most `limit` bytes. Each
// received byte is scanned once (plus one byte of overlap), and consumed
// operations are dropped by moving a start offset, so a stream of any length
// costs time linear in its length. The buffer holds private keys: it is wiped
// when it shrinks and when it goes.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlinq::awg {

class OperationBuffer {
 public:
  explicit OperationBuffer(std::size_t limit) : limit_(limit) {}
  ~OperationBuffer() { wipe(buf_); }
  OperationBuffer(const OperationBuffer&) = delete;
  OperationBuffer& operator=(const OperationBuffer&) = delete;

  // Adds received bytes (call once next() has nothing and overLimit() is false,
  // so at most limit plus one read is held).
  void append(std::string_view bytes) {
    if (head_ > 0 && head_ >= buf_.size() / 2) compact();
    buf_.append(bytes);
  }

  // After next() found nothing: the open operation has passed the limit.
  bool overLimit() const { return buf_.size() - head_ > limit_; }

  // A lone empty line ends the connection (nothing else received with it).
  bool ended() const { return buf_.size() - head_ == 1 && buf_[head_] == '\n'; }

  // The next whole operation: its lines, the last one ending in '\n', without
  // the empty line that closes it. The view lasts until the next call.
  std::optional<std::string_view> next() {
    const std::size_t from = scanned_ > head_ ? scanned_ - 1 : head_;
    const std::size_t end = buf_.find("\n\n", from);
    if (end == std::string::npos) {
      scanned_ = buf_.size();
      return std::nullopt;
    }
    const std::string_view op(buf_.data() + head_, end + 1 - head_);
    head_ = end + 2;
    scanned_ = head_;
    return op;
  }

  // Zeroes the whole string, also what earlier erases left behind its end.
  static void wipe(std::string& s) {
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
  }

 private:
  void compact() {
    std::string rest(buf_, head_);
    wipe(buf_);
    buf_ = std::move(rest);
    scanned_ = scanned_ > head_ ? scanned_ - head_ : 0;
    head_ = 0;
  }

  std::size_t limit_;
  std::string buf_;
  std::size_t head_ = 0;     // start of the bytes not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no "\n\n" from head_ on
};

}  // namespace orlinq::awg
