// The engine's data path: IP packets from the TUN device into the userspace
// stack, each TCP connection and UDP flow routed and carried by a relay,
// and the stack's packets back to the device. One event loop thread runs
// the stack, the relays and their sockets; one thread reads the device.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tun/tun.h"
#include "common/error.h"
#include "netstack/stack.h"
#include "proxy/datapath/context.h"
#include "proxy/plan.h"

namespace orlinq::proxy {

class DataPath : private netstack::StackHandler {
 public:
  // Starts carrying the device's traffic as the plan says. `device` must
  // outlive the data path; `bind` (may be empty) binds each outgoing socket.
  static Result<std::unique_ptr<DataPath>> start(const Plan& plan, tun::Device& device,
                                                 SocketBinder bind, Limits limits = {});
  // Stops: every connection is reset, every socket closed, both threads
  // joined. Closes the device's packet exchange.
  ~DataPath();

  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // The most bytes held toward the hosts at once so far, across all relays
  // (Limits::queuedDown); asked of the loop, and waits for its answer.
  size_t peakHeldDown();

 private:
  DataPath(const Plan& plan, tun::Device& device, SocketBinder bind, Limits limits);

  void onTcp(std::unique_ptr<netstack::TcpConnection> connection) override;
  void onUdp(std::unique_ptr<netstack::UdpFlow> flow, std::span<const uint8_t> first) override;

  void makeRoom(RelayTable& table, const IPAddr& source, bool tcp);
  bool newUdpAllowed(const IPAddr& source);
  // New UDP flows per host address in the current second.
  std::chrono::steady_clock::time_point udpSecond_{};
  std::unordered_map<std::string, size_t> udpNew_;
  struct Batch;
  void readDevice();                     // the reader thread
  void deliver(std::unique_ptr<Batch>);  // on the loop
  void queueOut(std::span<const uint8_t> packet, netstack::OutputOffload offload);
  void flushOut();
  void runTimers();

  const Plan plan_;
  tun::Device& device_;
  asio::io_context io_;
  Context ctx_;
  std::unique_ptr<netstack::Stack> stack_;
  asio::steady_timer timer_;
  // Sends the acknowledgements the stack held back while taking packets in.
  static constexpr std::chrono::milliseconds kAckDelay{10};
  asio::steady_timer ackTimer_;
  bool ackArmed_ = false;

  // Packets for the device, gathered during one turn of the loop and
  // written together.
  std::vector<uint8_t> outBytes_;
  struct OutPacket {
    size_t offset, size;
    netstack::OutputOffload offload;
  };
  std::vector<OutPacket> outPackets_;
  bool flushQueued_ = false;

  // Batches read but not yet taken by the loop, at most kInFlight, so a
  // busy loop slows the reader rather than letting memory grow.
  static constexpr int kInFlight = 4;
  std::mutex readMu_;
  std::condition_variable readCv_;
  int inFlight_ = 0;                           // guarded by readMu_
  std::vector<std::unique_ptr<Batch>> spare_;  // guarded by readMu_; for reuse
  std::atomic<bool> stopping_{false};

  std::thread loop_;
  std::thread reader_;
};

}  // namespace orlinq::proxy
