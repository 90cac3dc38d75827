// Byte buffers for the wire format: a bounds-checked reader over received
// bytes and a writer with length-prefixed blocks, the two shapes every TLS
// structure is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace orlinq::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Key material: wiped when it goes away or is replaced.
class Secret {
 public:
  Secret() = default;
  explicit Secret(ByteView b) : b_(b.begin(), b.end()) {}
  explicit Secret(size_t n) : b_(n) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) { clear(); b_ = o.b_; }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) { clear(); b_ = std::move(o.b_); }
    return *this;
  }
  ~Secret() { clear(); }

  void clear() {
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
    b_.clear();
  }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return {b_.data(), b_.size()}; }
  operator ByteView() const { return view(); }

 private:
  Bytes b_;
};

// Reads big-endian integers and length-prefixed blocks; every read is
// checked against what is left and a failed read leaves the reader failed.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == b_.size(); }
  size_t left() const { return ok_ ? b_.size() - pos_ : 0; }

  std::optional<uint32_t> u8() { return num(1); }
  std::optional<uint32_t> u16() { return num(2); }
  std::optional<uint32_t> u24() { return num(3); }
  std::optional<uint32_t> u32() { return num(4); }

  std::optional<ByteView> bytes(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) return fail();
    ByteView out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A block with a `width`-byte length in front (1, 2 or 3 bytes).
  std::optional<ByteView> block(int width) {
    auto n = num(width);
    if (!n) return std::nullopt;
    return bytes(*n);
  }
  ByteView rest() {
    if (!ok_) return {};
    ByteView out = b_.subspan(pos_);
    pos_ = b_.size();
    return out;
  }

 private:
  std::nullopt_t fail() {
    ok_ = false;
    return std::nullopt;
  }
  std::optional<uint32_t> num(int width) {
    if (!ok_ || b_.size() - pos_ < static_cast<size_t>(width)) return fail();
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b_[pos_++];
    return v;
  }

  ByteView b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends big-endian integers and blocks whose length prefix is filled in
// when the block is closed.
class Writer {
 public:
  Bytes& out() { return out_; }
  Bytes take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

  void u8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) { u8(v >> 8); u8(v); }
  void u24(uint32_t v) { u8(v >> 16); u16(v); }
  void u32(uint32_t v) { u16(v >> 16); u16(v); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Opens a block with a `width`-byte length; returns its mark for close().
  size_t open(int width) {
    size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return mark | static_cast<size_t>(width) << 56;
  }
  void close(size_t mark) {
    int width = static_cast<int>(mark >> 56);
    size_t at = mark & ((size_t{1} << 56) - 1);
    size_t n = out_.size() - at - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i, n >>= 8) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
  }
  void block(int width, ByteView b) {
    size_t m = open(width);
    bytes(b);
    close(m);
  }

 private:
  Bytes out_;
};

}  // namespace orlinq::tls13
