#include "proxy/vision/vision_codec.h"

#include <algorithm>
#include <random>
#include <string>

namespace orlinq::proxy::vision {
namespace {

constexpr size_t kBuffer = 8192;
constexpr size_t kHeader = 5;
constexpr size_t kLongPaddingFloor = 900;
constexpr uint32_t kLongPaddingRandom = 500;
constexpr uint32_t kShortPaddingRandom = 256;
// Padding that has not settled after this many writes ends.
constexpr int kWritesToDecide = 8;

}  // namespace

Random defaultRandom() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine](uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*engine);
  };
}

size_t paddingLength(size_t contentLength, bool longPadding, const Random& random) {
  size_t padding = longPadding && contentLength < kLongPaddingFloor
                       ? random(kLongPaddingRandom) + kLongPaddingFloor - contentLength
                       : random(kShortPaddingRandom);
  size_t room = kBuffer - 16 - kHeader;
  room = contentLength >= room ? 0 : room - contentLength;
  return std::min(padding, room);
}

void appendBlock(std::vector<uint8_t>& out, const UserId* id, Command command,
                 std::span<const uint8_t> content, size_t padding) {
  if (id) out.insert(out.end(), id->begin(), id->end());
  out.push_back(static_cast<uint8_t>(command));
  out.push_back(uint8_t(content.size() >> 8));
  out.push_back(uint8_t(content.size()));
  out.push_back(uint8_t(padding >> 8));
  out.push_back(uint8_t(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

Writer::Writer(const UserId& id, Role role, bool directAllowed, Random random)
    : id_(id), role_(role), directAllowed_(directAllowed), random_(std::move(random)) {}

void Writer::appendBlocks(std::vector<uint8_t>& out, std::span<const uint8_t> data, Command last) {
  do {
    auto piece = data.first(std::min(data.size(), kMaxBlockContent));
    data = data.subspan(piece.size());
    Command command = data.empty() ? last : Command::Continue;
    appendBlock(out, firstBlock_ ? &id_ : nullptr, command, piece,
                paddingLength(piece.size(), innerTls_, random_));
    firstBlock_ = false;
  } while (!data.empty());
}

Writer::Mode Writer::finish(std::vector<uint8_t>& out, std::span<const uint8_t> data, Command command) {
  if (command == Command::Direct && !directAllowed_) command = Command::End;
  appendBlocks(out, data, command);
  mode_ = command == Command::Direct ? Mode::Raw : Mode::Plain;
  return mode_;
}

void Writer::peerBytes(std::span<const uint8_t> data) {
  if (mode_ != Mode::Padding || data.empty()) return;
  if (role_ == Role::Server) {
    // The server learns whether the client speaks TLS from its first bytes.
    if (!peerSeen_) innerTls_ = startsWithHandshakeRecord(data);
    peerSeen_ = true;
    return;
  }
  watchHello(data);
}

void Writer::watchHello(std::span<const uint8_t> data) {
  if (version_ != HelloVersion::NeedMore) return;
  constexpr size_t kLimit = 5 + 0x4000;  // one whole record
  hello_.insert(hello_.end(), data.begin(), data.begin() + std::min(kLimit - hello_.size(), data.size()));
  version_ = serverHelloVersion(hello_);
  if (version_ == HelloVersion::NeedMore && hello_.size() == kLimit) version_ = HelloVersion::NotTls;
  if (version_ != HelloVersion::NeedMore) hello_ = {};
}

// Where, in the client's write, its first application data record starts
// (data.size() if not here). Its first encrypted record after the server's
// hello is its Finished; the next is application data.
size_t Writer::clientDirectStart(std::span<const uint8_t> data) {
  size_t start = data.size();
  records_.feed(data, [&](uint8_t type, size_t at) {
    if (type != kRecordApplicationData || version_ != HelloVersion::Tls13) return;
    if (++encryptedAfterHello_ == 2 && start == data.size()) start = at;
  });
  return start;
}

void Writer::writeOpening(std::vector<uint8_t>& out) {
  if (!firstBlock_ || mode_ != Mode::Padding) return;
  appendBlock(out, &id_, Command::Continue, {}, paddingLength(0, innerTls_, random_));
  firstBlock_ = false;
}

Writer::Mode Writer::write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (mode_ != Mode::Padding) {
    out.insert(out.end(), data.begin(), data.end());
    return mode_;
  }
  if (data.empty()) return mode_;
  bool first = writes_++ == 0;
  if (role_ == Role::Client) {
    if (first) innerTls_ = startsWithHandshakeRecord(data);
    if (!innerTls_) return finish(out, data, Command::End);
    if (version_ == HelloVersion::NotTls || version_ == HelloVersion::Tls12OrBelow)
      return finish(out, data, Command::End);
    size_t direct = clientDirectStart(data);
    if (direct < data.size()) {
      if (direct > 0) appendBlocks(out, data.first(direct), Command::Continue);
      return finish(out, data.subspan(direct), Command::Direct);
    }
  } else {
    if (first && !(peerSeen_ ? innerTls_ : startsWithHandshakeRecord(data)))
      return finish(out, data, Command::End);
    innerTls_ = true;
    if (version_ != HelloVersion::NeedMore) {
      // The hello went out in an earlier write: TLS 1.3 goes direct with
      // the first write that starts with an encrypted record.
      if (version_ != HelloVersion::Tls13) return finish(out, data, Command::End);
      if (data[0] == kRecordApplicationData) return finish(out, data, Command::Direct);
    } else {
      watchHello(data);
    }
  }
  if (writes_ >= kWritesToDecide) return finish(out, data, Command::End);
  appendBlocks(out, data, Command::Continue);
  return mode_;
}

Result<Reader::Fed> Reader::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::Id: {
        size_t take = std::min(in.size() - at, size_t(16) - have_);
        std::copy_n(in.begin() + at, take, buf_ + have_);
        have_ += take;
        at += take;
        if (have_ == 16) {
          if (!std::equal(id_.begin(), id_.end(), buf_)) return Error("vision: the first block is not for our user ID");
          have_ = 0;
          state_ = State::Header;
        }
        break;
      }
      case State::Header: {
        size_t take = std::min(in.size() - at, kHeader - have_);
        std::copy_n(in.begin() + at, take, buf_ + have_);
        have_ += take;
        at += take;
        if (have_ < kHeader) break;
        have_ = 0;
        if (buf_[0] > uint8_t(Command::Direct)) return Error("vision: unknown command " + std::to_string(buf_[0]));
        command_ = Command(buf_[0]);
        contentLeft_ = size_t(buf_[1]) << 8 | buf_[2];
        paddingLeft_ = size_t(buf_[3]) << 8 | buf_[4];
        state_ = State::Content;
        break;
      }
      case State::Content: {
        size_t take = std::min(in.size() - at, contentLeft_);
        out.insert(out.end(), in.begin() + at, in.begin() + at + take);
        at += take;
        contentLeft_ -= take;
        if (contentLeft_ == 0) state_ = State::Padding;
        break;
      }
      case State::Padding: {
        size_t take = std::min(in.size() - at, paddingLeft_);
        at += take;
        paddingLeft_ -= take;
        break;
      }
      case State::Plain:
        out.insert(out.end(), in.begin() + at, in.end());
        at = in.size();
        break;
      case State::Raw:
        return Fed{at, true};
    }
    // Empty content or padding ends its part without more input.
    if (state_ == State::Content && contentLeft_ == 0) state_ = State::Padding;
    if (state_ == State::Padding && paddingLeft_ == 0) {
      state_ = command_ == Command::Continue ? State::Header
               : command_ == Command::End    ? State::Plain
                                             : State::Raw;
      if (state_ == State::Raw) return Fed{at, true};
    }
  }
  return Fed{at, state_ == State::Raw};
}

}  // namespace orlinq::proxy::vision
