// WebSocket for a client (RFC 6455): the upgrade request and the check of
// its answer, frames sent masked, and an incremental reader of the server's
// frames that passes data payloads through without copying them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orlinq::proxy {

enum class WsOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// "path" split into the path sent and the early-data limit of its "ed"
// query parameter (0 when absent or not a number); the parameter is
// removed, other parameters stay.
struct WsPath {
  std::string path;
  size_t earlyData = 0;
};
WsPath splitEarlyData(std::string_view path);

std::string base64(std::span<const uint8_t> bytes);
std::string base64Url(std::span<const uint8_t> bytes);  // no padding

// The upgrade request; `protocol` (may be empty) goes in
// Sec-WebSocket-Protocol.
std::string wsUpgradeRequest(std::string_view path, std::string_view host, std::string_view key,
                             std::string_view protocol);
// The Sec-WebSocket-Accept value the server must send for `key`.
std::string wsAcceptFor(std::string_view key);

// Reads the server's answer to the upgrade: NeedMore until the header is
// whole, then the header's length (the bytes after it are frames).
class WsUpgradeReader {
 public:
  explicit WsUpgradeReader(std::string key) : accept_(wsAcceptFor(key)) {}
  // Feeds received bytes; an error says why the upgrade failed.
  Result<std::optional<size_t>> feed(std::span<const uint8_t> bytes);

 private:
  std::string accept_;
  std::string head_;
  static constexpr size_t kLimit = 16 * 1024;
};

// Appends one frame, FIN set, masked with `mask`.
void appendWsFrame(std::vector<uint8_t>& out, WsOpcode op, std::span<const uint8_t> payload,
                   std::array<uint8_t, 4> mask);

class WsFrameReader {
 public:
  struct Sink {
    virtual void onData(std::span<const uint8_t> payload) = 0;  // part of a data message
    virtual void onPing(std::span<const uint8_t> payload) = 0;
    virtual void onClose(uint16_t code) = 0;  // 1005 when the frame has none
   protected:
    ~Sink() = default;
  };
  // Feeds received bytes; fails on a frame a server must not send.
  Status feed(std::span<const uint8_t> bytes, Sink& sink);

 private:
  enum class State { Header, Payload };
  State state_ = State::Header;
  uint8_t header_[14];
  size_t have_ = 0;      // header bytes gathered
  uint64_t left_ = 0;    // payload bytes of the current frame still to come
  WsOpcode op_{};
  bool inMessage_ = false;  // a fragmented data message is open
  bool closed_ = false;
  std::vector<uint8_t> control_;  // a control frame's payload, gathered
  Status endFrame(Sink& sink);
};

}  // namespace orlinq::proxy
