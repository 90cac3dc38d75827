// The socket layer on Linux: one dual-stack UDP socket (IPv4 alone when the
// host has no IPv6), with recvmmsg/sendmmsg batching, UDP segmentation offload
// for runs of equal-sized datagrams to one endpoint, and UDP GRO on receive.
#pragma once

#include <atomic>
#include <vector>

#include "awg/conn/bind.h"
#include "common/thread_annotations.h"

namespace orlinq::awg {

class LinuxBind final : public Bind {
 public:
  LinuxBind() = default;
  ~LinuxBind() override;

  Status open(std::uint16_t port) override EXCLUDES(io_);
  std::uint16_t port() const override { return port_; }
  Result<std::size_t> receive(std::span<Datagram> batch) override EXCLUDES(io_);
  Status send(std::span<const Datagram> batch) override EXCLUDES(io_);
  void close() override EXCLUDES(io_);
  void setMark(std::uint32_t mark) override EXCLUDES(io_);

 private:
  // Lock: io_ is held shared by receive and send, exclusive by open and
  // close, so the descriptors never change under an operation.
  SharedMutex io_;
  int fd_ GUARDED_BY(io_) = -1;
  // eventfd signalled by close(); set with io_ held exclusive, read by
  // close() before it waits for io_, to wake the operations that hold it.
  std::atomic<int> wake_{-1};
  bool v6_ GUARDED_BY(io_) = false;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> gso_{true};  // cleared when the kernel refuses UDP_SEGMENT

  // Owned by the single receiver: coalesced datagrams and the segments of
  // them not yet handed out.
  static constexpr std::size_t kSlots = 16, kSlotSize = 65536;
  std::vector<std::uint8_t> slots_ = std::vector<std::uint8_t>(kSlots * kSlotSize);
  std::vector<Datagram> pending_;
  std::size_t pendingNext_ = 0;
};

}  // namespace orlinq::awg
