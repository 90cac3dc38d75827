#include <algorithm>

#include "proxy/stream/ws_frame.h"

namespace orlinq::proxy {
namespace {

// Header bytes needed, from the first two.
size_t headerSize(const uint8_t* h) {
  uint8_t len = h[1] & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
}

}  // namespace

Status WsFrameReader::feed(std::span<const uint8_t> bytes, Sink& sink) {
  while (!bytes.empty() && !closed_) {
    if (state_ == State::Header) {
      size_t want = have_ < 2 ? 2 : headerSize(header_);
      size_t take = std::min(want - have_, bytes.size());
      std::copy_n(bytes.begin(), take, header_ + have_);
      have_ += take;
      bytes = bytes.subspan(take);
      if (have_ < 2 || have_ < headerSize(header_)) continue;
      uint8_t b0 = header_[0], b1 = header_[1];
      bool fin = b0 & 0x80;
      if (b0 & 0x70) return Error("websocket: reserved bits set");
      if (b1 & 0x80) return Error("websocket: masked frame from the server");
      uint8_t op = b0 & 0x0f;
      uint64_t len = b1 & 0x7f;
      if (len == 126) {
        len = (uint64_t(header_[2]) << 8) | header_[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
        if (len >> 63) return Error("websocket: frame length too large");
      }
      if (op >= 8) {
        if (op != 8 && op != 9 && op != 10) return Error("websocket: unknown control opcode");
        if (!fin || len > 125) return Error("websocket: control frame fragmented or too long");
      } else if (op == 0) {
        if (!inMessage_) return Error("websocket: continuation outside a message");
        inMessage_ = !fin;
      } else if (op == 1 || op == 2) {
        if (inMessage_) return Error("websocket: new message inside a fragmented one");
        inMessage_ = !fin;
      } else {
        return Error("websocket: unknown data opcode");
      }
      op_ = WsOpcode(op);
      left_ = len;
      have_ = 0;
      control_.clear();
      state_ = State::Payload;
      if (left_ == 0) {
        if (auto st = endFrame(sink); !st) return st;
      }
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
    if (uint8_t(op_) >= 8) {
      control_.insert(control_.end(), bytes.begin(), bytes.begin() + take);
    } else {
      sink.onData(bytes.first(take));
    }
    bytes = bytes.subspan(take);
    left_ -= take;
    if (left_ == 0) {
      if (auto st = endFrame(sink); !st) return st;
    }
  }
  return Status();
}

Status WsFrameReader::endFrame(Sink& sink) {
  state_ = State::Header;
  switch (op_) {
    case WsOpcode::Ping:
      sink.onPing(control_);
      break;
    case WsOpcode::Close: {
      if (control_.size() == 1) return Error("websocket: close frame with a one-byte body");
      uint16_t code = control_.size() >= 2 ? uint16_t((control_[0] << 8) | control_[1]) : 1005;
      closed_ = true;
      sink.onClose(code);
      break;
    }
    default:
      break;
  }
  return Status();
}

}  // namespace orlinq::proxy
