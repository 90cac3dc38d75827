// The TUN device port: IP packets in and out of the host's network stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace orlinq::tun {

// One packet in a caller-owned buffer: data points at `capacity` writable bytes.
struct Packet {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // Set by read() for a large TCP segment kept whole: the host's own stack
  // made it (or took it in whole, sums checked) and left its checksum for
  // offload to fill in, so the field holds no sum to check. Given to write()
  // (a device that completesTcpSegments()): a TCP packet whose checksum
  // field is empty, for the device to complete.
  bool checksumLeftToOffload = false;
  // Given to write() (a device that completesTcpSegments()): a TCP segment
  // larger than the MTU, its checksum left empty, that the host's stack
  // takes in as segments of this many payload bytes each.
  std::uint16_t segmentSize = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Blocks until at least one packet is there; fills up to packets.size() of
  // them and returns how many. Fails once the device is closed.
  virtual Result<std::size_t> read(std::span<Packet> packets) = 0;
  // Writes every packet; a packet the host refuses is dropped, not an error.
  virtual Status write(std::span<const Packet> packets) = 0;
  virtual int mtu() const = 0;
  virtual Result<std::string> name() const = 0;
  // Wakes a blocked read; later calls do nothing.
  virtual void close() = 0;
  // Asks read() for TCP segments larger than the MTU whole, as the host made
  // them with segmentation offload (up to 64 KiB, checksums not completed),
  // instead of split into MTU-sized packets: for a reader that is itself a
  // TCP stack and does not check sums. Called before the first read; returns
  // whether such segments may come (a device without offload never gives them).
  virtual bool keepLargeSegments() { return false; }
  // Whether write() takes TCP packets with their checksums left empty
  // (checksumLeftToOffload) and TCP segments larger than the MTU
  // (segmentSize), both completed by the host's offload: one write and no
  // checksum pass for up to 64 KiB toward the host.
  virtual bool completesTcpSegments() const { return false; }
};

}  // namespace orlinq::tun
