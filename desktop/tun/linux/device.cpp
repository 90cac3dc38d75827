#include "tun/linux/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace orlinq::tun {
namespace {

// The virtio-net header in front of every packet with IFF_VNET_HDR (native
// byte order on a little-endian host). <linux/virtio_net.h> is not valid C++.
struct virtio_net_hdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1, VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0, VIRTIO_NET_HDR_GSO_TCPV4 = 1,
                       VIRTIO_NET_HDR_GSO_TCPV6 = 4, VIRTIO_NET_HDR_GSO_ECN = 0x80;

}  // namespace

Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("invalid interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  int hdrSize = sizeof(virtio_net_hdr);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) < 0) {
    Error e = systemError("create TUN interface", errno);
    ::close(fd);
    return e;
  }
  // Checksum and TCP segmentation offload; without them packets simply come whole.
  const bool offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifr.ifr_mtu = mtu;
  if (sock < 0 || ::ioctl(sock, SIOCSIFMTU, &ifr) < 0) {
    Error e = systemError("set MTU", errno);
    if (sock >= 0) ::close(sock);
    ::close(fd);
    return e;
  }
  const unsigned index = ::ioctl(sock, SIOCGIFINDEX, &ifr) == 0 ? unsigned(ifr.ifr_ifindex) : 0;
  ::close(sock);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = systemError("eventfd", errno);
    ::close(fd);
    return e;
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, wake, ifr.ifr_name, mtu, offload, index));
}

LinuxTun::~LinuxTun() {
  close();
  ::close(wake_);
}

std::size_t LinuxTun::drainPending(std::span<Packet> out) {
  std::size_t n = tcpSegment(superPacket_.data(), superLen_, superInfo_, nextSegment_, out);
  for (std::size_t i = 0; i < n; ++i) out[i].checksumLeftToOffload = false;  // completed
  nextSegment_ += n;
  if (n == 0 || nextSegment_ >= segments_) segments_ = 0;  // done, or malformed: dropped
  return n;
}

Result<std::size_t> LinuxTun::read(std::span<Packet> packets) {
  ReaderLock lock(io_);
  std::size_t got = 0;
  while (got < packets.size()) {
    if (closed_ || stopped_) return Error("TUN device closed");
    if (segments_) {
      got += drainPending(packets.subspan(got));
      continue;
    }
    virtio_net_hdr hdr;
    iovec iov[2] = {{&hdr, sizeof hdr}, {packets[got].data, packets[got].capacity}};
    ssize_t n = ::readv(fd_, iov, 2);
    if (n >= ssize_t(sizeof hdr)) {
      const std::size_t len = std::size_t(n) - sizeof hdr;
      OffloadInfo info;
      info.needsChecksum = hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM;
      info.csumStart = hdr.csum_start;
      info.csumOffset = hdr.csum_offset;
      const std::uint8_t gso = hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
      const bool tcpSuper = gso == VIRTIO_NET_HDR_GSO_TCPV4 || gso == VIRTIO_NET_HDR_GSO_TCPV6;
      packets[got].checksumLeftToOffload = false;
      if (tcpSuper && keepLarge_) {
        packets[got].checksumLeftToOffload = info.needsChecksum;
        packets[got++].size = len;
        continue;
      }
      if (tcpSuper) {
        // Split from a copy, since the segments go into this and the following buffers.
        info.tcpSegmentation = true;
        info.segmentSize = hdr.gso_size;
        std::memcpy(superPacket_.data(), packets[got].data, len);
        superLen_ = len;
        superInfo_ = info;
        nextSegment_ = 0;
        segments_ = tcpSegmentCount(superPacket_.data(), len, info);
        continue;
      }
      if (gso != VIRTIO_NET_HDR_GSO_NONE || !checksumComplete(packets[got].data, len, info)) continue;
      packets[got++].size = len;
      continue;
    }
    if (n >= 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return systemError("read TUN", errno);
    if (got > 0) break;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return systemError("poll TUN", errno);
  }
  return got;
}

Status LinuxTun::write(std::span<const Packet> packets) {
  ReaderLock lock(io_);
  if (closed_) return Error("TUN device closed");
  // Authenticated packets: the kernel need not verify their checksums again.
  virtio_net_hdr plain{};
  plain.flags = VIRTIO_NET_HDR_F_DATA_VALID;
  for (std::size_t i = 0; i < packets.size();) {
    virtio_net_hdr hdr = plain;
    iovec iov[2] = {{&hdr, sizeof hdr}, {packets[i].data, packets[i].size}};
    std::size_t used = 1;
    const Packet& p = packets[i];
    // A segment larger than the MTU goes as it is; MTU-sized ones are joined.
    const std::size_t run = offload_ && !p.segmentSize ? tcpCoalesceCount(packets.subspan(i)) : 1;
    OffloadInfo info;
    std::uint16_t headerLen;
    if (run > 1) {
      const std::size_t len =
          tcpCoalesce(packets.subspan(i), run, coalesced_.data(), coalesced_.size(), info, headerLen);
      if (len) {
        hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        hdr.gso_type = (coalesced_[0] >> 4) == 6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
        hdr.hdr_len = headerLen;
        hdr.gso_size = info.segmentSize;
        hdr.csum_start = info.csumStart;
        hdr.csum_offset = info.csumOffset;
        iov[1] = {coalesced_.data(), len};
        used = run;
      }
    }
    if (used == 1 && offload_ && (p.checksumLeftToOffload || p.segmentSize) &&
        tcpPartialChecksum(p.data, p.size, info, headerLen)) {
      hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
      hdr.csum_start = info.csumStart;
      hdr.csum_offset = info.csumOffset;
      if (p.segmentSize && p.size - headerLen > p.segmentSize) {
        hdr.gso_type = (p.data[0] >> 4) == 6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
        hdr.hdr_len = headerLen;
        hdr.gso_size = p.segmentSize;
      }
    }
    ssize_t n;
    do n = ::writev(fd_, iov, 2);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EBADF) return systemError("write TUN", errno);
    i += used;
  }
  return {};
}

void LinuxTun::stopReading() {
  if (stopped_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void LinuxTun::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  WriterLock lock(io_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orlinq::tun
