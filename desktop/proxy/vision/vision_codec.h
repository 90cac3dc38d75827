// Vision's padding, sans I/O. While the inner connection runs its TLS
// handshake, each side sends its bytes in blocks: a command (0 continue,
// 1 end: plain bytes follow, 2 direct: raw records follow, under the outer
// TLS but outside its records), the content length and the padding length
// (2 bytes each, big-endian), the content, the padding. A side's first
// block starts with the user ID.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/error.h"
#include "proxy/plan.h"
#include "proxy/vision/inner_tls.h"

namespace orlinq::proxy::vision {

enum class Command : uint8_t { Continue = 0, End = 1, Direct = 2 };

// A block's content and padding fit one 8 KiB buffer with the user ID and
// the header: 8192 - 16 - 5.
constexpr size_t kMaxBlockContent = 8171;

// Uniform in [0, bound).
using Random = std::function<uint32_t(uint32_t bound)>;
Random defaultRandom();

// Padding for `contentLength` bytes: while the inner connection is in its
// TLS handshake ("long"), short contents are padded to 900 bytes plus up
// to 499 more; otherwise up to 255 bytes; never past the 8 KiB buffer.
size_t paddingLength(size_t contentLength, bool longPadding, const Random& random);

// Appends one block (with the user ID in front when `id` is given); the
// padding bytes are zeros. `content` is at most kMaxBlockContent bytes.
void appendBlock(std::vector<uint8_t>& out, const UserId* id, Command command,
                 std::span<const uint8_t> content, size_t padding);

// The sending side of one connection.
class Writer {
 public:
  enum class Role { Client, Server };
  // What the bytes after a write are: still padded, plain (after "end"),
  // or raw records (after "direct": the caller switches the outer stream).
  enum class Mode { Padding, Plain, Raw };

  // `directAllowed` false: the outer stream cannot pass records through,
  // so padding always ends with "end".
  Writer(const UserId& id, Role role, bool directAllowed, Random random = defaultRandom());

  // Appends what goes to the far side for `data`; returns the mode of the
  // bytes after these.
  Mode write(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Appends a block without content (padding only), so the request can go
  // before the application has said anything (the server may speak
  // first). Not counted as a write; only before the first block.
  void writeOpening(std::vector<uint8_t>& out);
  // The peer's unpadded bytes, for the inner handshake watch (the client
  // looks for the server's hello there).
  void peerBytes(std::span<const uint8_t> data);
  Mode mode() const { return mode_; }
  // Client: its inner connection is TLS and the server's hello chose TLS
  // 1.3, the only case where the server may switch to raw records.
  bool innerTls13() const { return innerTls_ && version_ == HelloVersion::Tls13; }

 private:
  void appendBlocks(std::vector<uint8_t>& out, std::span<const uint8_t> data, Command last);
  Mode finish(std::vector<uint8_t>& out, std::span<const uint8_t> data, Command command);
  size_t clientDirectStart(std::span<const uint8_t> data);
  void watchHello(std::span<const uint8_t> data);

  UserId id_;
  Role role_;
  bool directAllowed_;
  Random random_;
  Mode mode_ = Mode::Padding;
  bool firstBlock_ = true;
  bool innerTls_ = false;
  int writes_ = 0;
  std::vector<uint8_t> hello_;  // the server's first bytes, up to one record
  HelloVersion version_ = HelloVersion::NeedMore;
  bool peerSeen_ = false;  // server: the client's first bytes came
  RecordWalker records_;
  int encryptedAfterHello_ = 0;  // client: its 0x17 records after the hello
};

// The receiving side: takes any sequence of blocks in pieces of any size.
class Reader {
 public:
  explicit Reader(const UserId& expected) : id_(expected) {}

  struct Fed {
    size_t used = 0;        // bytes of the input taken
    bool direct = false;    // a "direct" block ended at `used`: the rest is raw
  };
  // Appends the content found to `out`. After "end" the bytes pass through
  // as they are; after "direct" nothing more is taken.
  Result<Fed> feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // True between blocks (or after "end"): the stream may end here.
  bool atBoundary() const { return state_ == State::Header || state_ == State::Plain || (state_ == State::Id && have_ == 0); }
  bool plain() const { return state_ == State::Plain; }
  bool direct() const { return state_ == State::Raw; }

 private:
  enum class State { Id, Header, Content, Padding, Plain, Raw };
  UserId id_;
  State state_ = State::Id;
  uint8_t buf_[16] = {};
  size_t have_ = 0;
  Command command_ = Command::Continue;
  size_t contentLeft_ = 0, paddingLeft_ = 0;
};

}  // namespace orlinq::proxy::vision
