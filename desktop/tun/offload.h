// Segmentation and checksums for TUN devices that hand over TCP super-packets
// (Linux IFF_VNET_HDR with TSO): one large TCP packet becomes MSS-sized
// packets with their own IP and TCP headers and full checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tun/tun.h"

namespace orlinq::tun {

// What the TUN device says about a packet it hands over.
struct OffloadInfo {
  bool needsChecksum = false;  // the checksum at csumStart+csumOffset is partial
  std::uint16_t csumStart = 0, csumOffset = 0;
  bool tcpSegmentation = false;  // split into segments of segmentSize payload bytes
  std::uint16_t segmentSize = 0;
};

// The Internet checksum's running sum over bytes (native order, RFC 1071).
std::uint64_t checksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0);
// Folds and inverts a running sum into the 16-bit field value (native order).
std::uint16_t checksumFinish(std::uint64_t sum);

// Completes a partial checksum in place (the field holds the pseudo-header sum).
bool checksumComplete(std::uint8_t* packet, std::size_t len, const OffloadInfo& info);

// The number of segments `packet` splits into (1 when it is not a TCP super-packet).
std::size_t tcpSegmentCount(const std::uint8_t* packet, std::size_t len, const OffloadInfo& info);

// Writes segments first, first+1, ... into out (each out[i].data with room for
// capacity bytes) until out is full or the packet ends; returns how many were
// written, 0 when the packet is malformed.
std::size_t tcpSegment(const std::uint8_t* packet, std::size_t len, const OffloadInfo& info,
                       std::size_t first, std::span<Packet> out);

// Prepares a TCP packet whose checksum field holds no sum for the device to
// complete: writes the pseudo-header sum there (a partial checksum) and
// describes it in info; headerLen is the IP and TCP headers' length. False
// when the packet is not TCP directly in IPv4 or IPv6.
bool tcpPartialChecksum(std::uint8_t* packet, std::size_t len, OffloadInfo& info, std::uint16_t& headerLen);

}  // namespace orlinq::tun

namespace orlinq::tun {

// How many packets from the start of `packets` can travel to the kernel as one
// TCP super-packet (same flow, consecutive sequence numbers, plain ACK flags
// with PSH allowed on the last, equal payload sizes but a shorter last one,
// at most 65535 bytes). 1 when the first packet cannot be merged.
std::size_t tcpCoalesceCount(std::span<const Packet> packets);

// Joins packets[0..count) into out and describes the result for the kernel:
// a partial TCP checksum and segmentation at the first packet's payload size.
// Returns the super-packet's length (0 if out is too small).
std::size_t tcpCoalesce(std::span<const Packet> packets, std::size_t count, std::uint8_t* out,
                        std::size_t capacity, OffloadInfo& info, std::uint16_t& headerLen);

}  // namespace orlinq::tun
