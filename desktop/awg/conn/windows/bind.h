// The socket layer on Windows: one dual-stack Winsock UDP socket, one
// datagram per receive call.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "awg/conn/bind.h"

namespace orlinq::awg {

class WindowsBind final : public Bind {
 public:
  WindowsBind();
  ~WindowsBind() override;
  WindowsBind(const WindowsBind&) = delete;
  WindowsBind& operator=(const WindowsBind&) = delete;

  Status open(std::uint16_t port) override;
  std::uint16_t port() const override { return port_; }
  // The bound the device has always kept to on Windows.
  std::size_t maxDatagram() const override { return 2016; }
  Result<std::size_t> receive(std::span<Datagram> batch) override;
  Status send(std::span<const Datagram> batch) override;
  void close() override;

 private:
  // Waits for the overlapped receive `ov` on `s`; false when close woke it
  // (the receive is then cancelled and finished).
  bool waitReceive(SOCKET s, WSAOVERLAPPED& ov);

  // Lock order: io_ → recvMu_. io_ is shared by send and receive and taken
  // exclusively by open and by close, which first wakes a waiting receive
  // through closeEvent_. The socket is closed only under io_ held
  // exclusively, so no call can meet a reused handle.
  std::shared_mutex io_;
  std::mutex recvMu_;  // one receiver at a time: it owns recvEvent_
  std::atomic<SOCKET> sock_{INVALID_SOCKET};
  std::atomic<bool> closing_{false};
  HANDLE closeEvent_ = nullptr;  // manual reset; set by close, reset by open
  HANDLE recvEvent_ = nullptr;   // manual reset; the overlapped receive's
  bool v6_ = true;
  bool started_ = false;
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace orlinq::awg
