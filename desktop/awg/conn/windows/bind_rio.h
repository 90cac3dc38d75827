// The socket layer on Windows over Registered I/O: one dual-stack UDP socket
// whose receives stay posted in a ring of registered slots and whose sends go
// through a bounded pool of registered slots. Batches in both directions.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "awg/conn/bind.h"
#include "awg/conn/windows/rio_api.h"

namespace orlinq::awg {

class RioBind final : public Bind {
 public:
  // Longer datagrams are dropped, in both directions (a 9000-byte jumbo
  // frame's payload fits).
  static constexpr std::size_t kMaxDatagram = 9216;
  static constexpr std::size_t kReceiveSlots = 128;
  static constexpr std::size_t kSendSlots = 128;

  RioBind();
  ~RioBind() override;

  // Fails, leaving nothing open, when any RIO step fails (no function table,
  // registration refused, queues not created).
  Status open(std::uint16_t port) override;
  std::uint16_t port() const override { return port_; }
  // The bound the device has always kept to on Windows.
  std::size_t maxDatagram() const override { return 2016; }
  // Returned datagrams point into the receive ring; their slots are posted
  // again at the next receive call.
  Result<std::size_t> receive(std::span<Datagram> batch) override;
  Status send(std::span<const Datagram> batch) override;
  void close() override;

 private:
  void teardown();                     // holds io_ exclusively
  void drainAborted();                 // from teardown
  bool postReceive(std::size_t slot);  // holds rqMu_
  Result<std::size_t> takeSendSlot(bool& deferred);  // holds sendMu_
  void reapSends();                    // holds sendMu_
  void commitSends();                  // holds sendMu_
  Status arm(rio::CompletionQueue cq, const char* what);  // RIONotify
  Status wait(HANDLE queueEvent, const char* what);        // the queue's event or close

  // Lock order: io_ → recvMu_ or sendMu_ → rqMu_.
  // io_: shared by send and receive, exclusive by open and by close (which
  // first wakes blocked calls through closeEvent_). Everything below is set
  // under it exclusively.
  std::shared_mutex io_;
  std::mutex recvMu_;  // one receiver: the receive queue, held_, recvResults_
  std::mutex sendMu_;  // one sender: the send queue, freeSend_, sendResults_
  std::mutex rqMu_;    // the request queue takes one request at a time
  std::atomic<bool> closing_{true};
  HANDLE closeEvent_ = nullptr;  // manual reset; set by close, reset by open

  bool open_ = false;
  bool started_ = false;
  bool v6_ = true;
  std::atomic<std::uint16_t> port_{0};
  SOCKET sock_ = INVALID_SOCKET;
  rio::FunctionTable rio_{};
  rio::SlotRegion recvSlots_, sendSlots_;
  HANDLE recvEvent_ = nullptr, sendEvent_ = nullptr;
  rio::CompletionQueue recvCq_ = nullptr, sendCq_ = nullptr;
  rio::RequestQueue rq_ = nullptr;
  std::size_t recvPosted_ = 0;         // receives in flight (under recvMu_, or io_ exclusively)
  std::vector<std::size_t> held_;      // slots handed out by the last receive
  std::vector<std::size_t> freeSend_;  // send slots without a request in flight
  std::vector<rio::Completion> recvResults_, sendResults_;
};

}  // namespace orlinq::awg
