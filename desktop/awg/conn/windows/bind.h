// The socket layer on Windows: one dual-stack Winsock UDP socket, one
// datagram per receive call.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <shared_mutex>

#include "awg/conn/bind.h"

namespace orlinq::awg {

class WindowsBind final : public Bind {
 public:
  WindowsBind();
  ~WindowsBind() override;

  Status open(std::uint16_t port) override;
  std::uint16_t port() const override { return port_; }
  // The bound the device has always kept to on Windows.
  std::size_t maxDatagram() const override { return 2016; }
  Result<std::size_t> receive(std::span<Datagram> batch) override;
  Status send(std::span<const Datagram> batch) override;
  void close() override;

 private:
  // Lock: io_ shared by send and receive, exclusive by open and by close
  // after the socket was closed to wake a blocked receive.
  std::shared_mutex io_;
  std::atomic<SOCKET> sock_{INVALID_SOCKET};
  bool v6_ = true;
  bool started_ = false;
  std::atomic<std::uint16_t> port_{0};
};

}  // namespace orlinq::awg
