// Carries one TCP connection from the host to its destination, directly or
// through the VLESS server, both ways, with the windows as backpressure:
// bytes from the host are acknowledged to it only once the far socket took
// them, and the far socket is read only while the host's side has room.
// Bytes toward the host count against one budget for all relays until
// the host acknowledges them. Half-close passes both ways; a far side that cannot be reached, or fails,
// resets the host's connection, and so does a far stream not open within
// the opening deadline, or a relay with no bytes moving for the idle one.
#pragma once

#include <memory>
#include <vector>

#include "netstack/tcp.h"
#include "proxy/datapath/context.h"
#include "proxy/sniff_gate.h"
#include "proxy/stream/far_stream.h"
#include "proxy/vless.h"

namespace orlinq::proxy {

class TcpRelay final : public Relay, public netstack::TcpEvents {
 public:
  // Starts connecting for `connection` through `outbound`.
  static void start(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
                    const OutboundPlan& outbound);
  TcpRelay(Context& ctx, std::unique_ptr<netstack::TcpConnection> connection,
           const OutboundPlan& outbound);
  ~TcpRelay() override;

  bool accepting() override;
  void onData(std::span<const uint8_t> data) override;
  void onEnd() override;
  void onSent(size_t bytes) override;
  void onGone() override;
  void shutdown() override;
  void evict() override;
  void resumeDown() override;
  bool batchOverdue(uint64_t tick) override;

  // A far read this large, once the far side has sent kBatchingAfter,
  // means a stream faster than the relay reads: its waits then end once
  // kReadBatch bytes have arrived (ReadBatching), or after one to two
  // ticks. Shorter answers (a page's resources) are never held.
  static constexpr size_t kBatchingRead = 16 * 1024;
  static constexpr size_t kBatchingAfter = 256 * 1024;
  static constexpr size_t kReadBatch = 64 * 1024;
  // Large far reads before a far stream that refused batches is asked again.
  static constexpr int kBatchRetry = 64;

 private:
  void connect();
  void sniff(std::span<const uint8_t> data);
  void pumpUp();
  void waitDown();
  void readDown();
  void finishIfDone();
  void armIdle();
  void release(size_t hostBytes);
  // Bytes written toward the host and acknowledged by it (Context::down).
  void holdDown(size_t bytes);
  void releaseDown(size_t bytes);
  void endDown();
  void fail(const std::string& why, LogLevel level = LogLevel::Info);
  std::vector<uint8_t> earlyData(size_t max);
  std::shared_ptr<TcpRelay> self() {
    return std::static_pointer_cast<TcpRelay>(shared_from_this());
  }

  Context& ctx_;
  std::unique_ptr<netstack::TcpConnection> host_;
  const OutboundPlan& outbound_;
  std::shared_ptr<FarStream> far_;
  // The opening deadline, then the idle one. Its handler holds the relay
  // weakly: a relay that ended goes at once.
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point lastActive_;

  bool connected_ = false;
  bool vless_ = false;
  bool vision_ = false;  // VisionStream sends the request and reads the response
  bool headerSent_ = false;
  VlessResponseReader response_;

  std::vector<uint8_t> pending_;   // from the host, not yet written far
  std::vector<uint8_t> inflight_;  // being written far
  size_t inflightHostBytes_ = 0;   // of inflight_, the host's (not the header)
  size_t earlyHostBytes_ = 0;      // the host's, sent with the connection's setup
  size_t held_ = 0;                // the host's, not yet written far (Context::queuedUp)
  bool writing_ = false;
  bool hostEnded_ = false;   // the host sent FIN
  bool upClosed_ = false;    // FIN passed on to the far side
  bool farEnded_ = false;    // the far side sent FIN, passed on to the host
  bool waiting_ = false;     // a wait for readable far data is pending
  bool batching_ = false;    // the far stream's waits end at a batch (setReadBatch)
  bool batchListed_ = false;  // asked by ReadBatching at each tick
  int batchRetryIn_ = 0;      // large far reads left before asking for batches again
  size_t downBytes_ = 0;      // read from the far side so far
  uint64_t waitTick_ = 0;     // ReadBatching's tick when the pending wait began
  bool downPaused_ = false;  // no room toward the host
  bool budgetPaused_ = false;  // no room in the budget toward all hosts
  size_t heldDown_ = 0;        // written toward the host, not yet acknowledged
  bool done_ = false;
  bool sniffing_ = false;
  std::vector<uint8_t> sniffed_;  // the first bytes, while sniffing
  SniffGate sniffGate_;
};

}  // namespace orlinq::proxy
