// TUN device over /dev/net/tun (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR). With TCP
// segmentation offload on, the kernel hands over TCP super-packets that read()
// splits into MTU-sized packets; checksums left partial are completed here.
// Written packets are marked as already verified (they were authenticated),
// and consecutive segments of one TCP flow are written as one super-packet.
// One thread reads and one thread writes at a time.
// The interface disappears when the device is closed. As a tunnel interface
// for the host network layer, its LUID is the interface index.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <vector>

#include "net/tunnel.h"
#include "tun/offload.h"
#include "common/thread_annotations.h"
#include "tun/tun.h"

namespace orlinq::tun {

class LinuxTun final : public Device, public net::TunnelInterface {
 public:
  // Creates the interface `name` with the given MTU (left down).
  static Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu);
  ~LinuxTun() override;

  Result<std::size_t> read(std::span<Packet> packets) override;
  Status write(std::span<const Packet> packets) override;
  int mtu() const override { return mtu_; }
  Result<std::string> name() const override { return name_; }
  void close() override;
  // Wakes a blocked read and fails every later one, keeping the descriptor
  // and with it the interface: writes still go, until close().
  void stopReading();
  bool completesTcpSegments() const override { return offload_; }
  bool keepLargeSegments() override {
    keepLarge_ = offload_;
    return keepLarge_;
  }
  // The interface index; 0 once closed.
  net::Luid luid() const override { return net::Luid{closed_.load() ? 0 : index_}; }

 private:
  LinuxTun(int fd, int wake, std::string name, int mtu, bool offload, unsigned index)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), offload_(offload), index_(index),
        superPacket_(65536), coalesced_(65536) {}

  // Continues splitting the pending super-packet into out; returns how many.
  std::size_t drainPending(std::span<Packet> out);

  // Lock: io_ is held shared by read and write, exclusive by close, so the
  // descriptor is never closed under a reader.
  SharedMutex io_;
  int fd_ GUARDED_BY(io_);
  int wake_;  // eventfd signalled by close() and stopReading()
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};  // reads fail; set by stopReading()
  std::string name_;
  int mtu_;
  bool offload_;  // the kernel took TCP segmentation offload
  bool keepLarge_ = false;  // super-packets are read whole, not split
  unsigned index_;
  // Owned by the single reader: a super-packet being split across read calls.
  std::vector<std::uint8_t> superPacket_;
  std::size_t superLen_ = 0, nextSegment_ = 0, segments_ = 0;
  OffloadInfo superInfo_;
  // Owned by the single writer: received segments joined for one write.
  std::vector<std::uint8_t> coalesced_;
};

}  // namespace orlinq::tun
