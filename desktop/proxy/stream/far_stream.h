// The far side of a relay: a byte stream to the destination or the VLESS
// server, as plain TCP, TLS over TCP, or WebSocket over either. Reads are
// non-blocking (read until Blocked, then wait until readable); writes take
// a whole buffer, which must stay alive until the handler runs. Used on the
// loop's thread only; every pending operation keeps the stream alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "proxy/stream/record_bypass.h"

namespace orlinq::proxy {

struct ReadResult {
  enum class Kind { Data, Blocked, End, Failed };
  Kind kind;
  size_t bytes = 0;
  std::string error;  // for Failed
  static ReadResult data(size_t n) { return {Kind::Data, n, {}}; }
  static ReadResult blocked() { return {Kind::Blocked, 0, {}}; }
  static ReadResult end() { return {Kind::End, 0, {}}; }
  static ReadResult failed(std::string why) { return {Kind::Failed, 0, std::move(why)}; }
};

// The first bytes of the stream, asked for while the connection is being
// set up (WebSocket early data): at most `max` bytes, or none.
using EarlyData = std::function<std::vector<uint8_t>(size_t max)>;

class FarStream : public std::enable_shared_from_this<FarStream> {
 public:
  using Handler = std::function<void(Status)>;
  virtual ~FarStream() = default;

  // Connects and runs every layer's handshake.
  virtual void start(Handler done) = 0;
  virtual ReadResult readSome(std::span<uint8_t> into) = 0;
  // Runs `ready` once readSome may give more than Blocked.
  virtual void waitReadable(Handler ready) = 0;
  // From now on, waitReadable() may wait until about `bytes` have arrived
  // from the far side (or it ended) rather than any byte; 0 undoes it.
  // Returns whether waits now end at a batch (where the system cannot,
  // they end at any byte).
  virtual bool setReadBatch(size_t /*bytes*/) { return false; }
  virtual void write(std::span<const uint8_t> bytes, Handler done) = 0;
  // No more bytes from this side; the far side may go on sending.
  virtual void shutdownSend() = 0;
  // Ends at once; pending handlers run with an error.
  virtual void close() = 0;
  virtual void setEarlyData(EarlyData) {}
  // The raw-record switch, for streams under our own TLS; null otherwise.
  virtual RecordBypass* recordBypass() { return nullptr; }
};

}  // namespace orlinq::proxy
