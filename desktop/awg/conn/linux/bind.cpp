#include "awg/conn/linux/bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "awg/device_core.h"
#include "awg/conn/linux/socket_address.h"

namespace orlinq::awg {
namespace {

int openSocket(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int zero = 0, one = 1, big = 8 << 20;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // Coalesced receives where the kernel offers them; segments are split in receive().
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  // Larger buffers keep bursts from being dropped; FORCE works for root only.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    if (::setsockopt(fd, SOL_SOCKET, opt, &big, sizeof big) < 0)
      ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &big, sizeof big);
  // The unspecified address of the socket's family: every local address.
  sockaddr_storage ss;
  socklen_t len = toSockaddr(anyAddress(family == AF_INET6, port), family == AF_INET6, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

LinuxBind::~LinuxBind() { close(); }

Status LinuxBind::open(std::uint16_t port) {
  WriterLock lock(io_);
  if (fd_ >= 0) return Error("socket already open");
  v6_ = true;
  int fd = openSocket(AF_INET6, port);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    v6_ = false;
    fd = openSocket(AF_INET, port);
  }
  if (fd < 0) return systemError("bind UDP port " + std::to_string(port), errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = systemError("eventfd", errno);
    ::close(fd);
    return e;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  fd_ = fd;
  wake_ = wake;
  pending_.clear();
  pendingNext_ = 0;
  port_ = fromSockaddr(ss).port;
  return {};
}

Result<std::size_t> LinuxBind::receive(std::span<Datagram> batch) {
  ReaderLock lock(io_);
  if (fd_ < 0) return Error("socket closed");
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage addrs[kSlots];
  alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(int))];
  // Segments left from an earlier call go first; otherwise read a batch, split
  // it into pending_ and go round once more to hand it out.
  for (;;) {
    if (pendingNext_ < pending_.size()) {
      const std::size_t n = std::min(batch.size(), pending_.size() - pendingNext_);
      std::copy_n(pending_.begin() + std::ptrdiff_t(pendingNext_), n, batch.begin());
      pendingNext_ += n;
      return n;
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov[i] = {slots_.data() + i * kSlotSize, kSlotSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int got = ::recvmmsg(fd_, msgs, unsigned(kSlots), MSG_DONTWAIT, nullptr);
    if (got > 0) {
      // Split coalesced datagrams at their segment size.
      pending_.clear();
      pendingNext_ = 0;
      for (int i = 0; i < got; ++i) {
        std::size_t segment = msgs[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = std::size_t(size);
          }
        const Endpoint from = fromSockaddr(addrs[i]);
        std::uint8_t* base = slots_.data() + std::size_t(i) * kSlotSize;
        for (std::size_t off = 0; off < msgs[i].msg_len; off += segment) {
          const std::size_t len = std::min<std::size_t>(segment, msgs[i].msg_len - off);
          pending_.push_back(Datagram{base + off, len, len, from});
        }
      }
      continue;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) return systemError("receive", errno);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return systemError("poll socket", errno);
    if (fds[1].revents) return Error("socket closed");
  }
}

Status LinuxBind::send(std::span<const Datagram> batch) {
  ReaderLock lock(io_);
  if (fd_ < 0) return Error("socket closed");
  constexpr std::size_t kMaxGso = 64, kMaxGsoBytes = 65000;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage addrs[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t done = 0;
  while (done < batch.size()) {
    // Messages of this round: each a run of datagrams to one endpoint, all of
    // one size but a shorter last one, sent as one with UDP_SEGMENT.
    const std::size_t limit = std::min(batch.size() - done, kBatch);
    const bool gso = gso_;
    std::size_t count = 0, used = 0;
    while (used < limit) {
      const Datagram& first = batch[done + used];
      std::size_t run = 1, bytes = first.size;
      while (gso && used + run < limit && run < kMaxGso) {
        const Datagram& d = batch[done + used + run];
        if (!(d.endpoint == first.endpoint) || d.size > first.size || bytes + d.size > kMaxGsoBytes) break;
        bytes += d.size;
        ++run;
        if (d.size < first.size) break;
      }
      for (std::size_t k = 0; k < run; ++k) iov[used + k] = {batch[done + used + k].data, batch[done + used + k].size};
      mmsghdr& m = msgs[count];
      m = {};
      m.msg_hdr.msg_name = &addrs[count];
      m.msg_hdr.msg_namelen = toSockaddr(first.endpoint, v6_, addrs[count]);
      m.msg_hdr.msg_iov = &iov[used];
      m.msg_hdr.msg_iovlen = run;
      if (run > 1) {
        m.msg_hdr.msg_control = control[count];
        m.msg_hdr.msg_controllen = sizeof control[count];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = std::uint16_t(first.size);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      ++count;
      used += run;
    }
    std::size_t sentMsgs = 0;
    while (sentMsgs < count) {
      int sent = ::sendmmsg(fd_, msgs + sentMsgs, unsigned(count - sentMsgs), 0);
      if (sent > 0) {
        sentMsgs += std::size_t(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (fds[1].revents) return Error("socket closed");
        continue;
      }
      if (msgs[sentMsgs].msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL)) {
        // No segmentation offload here: send this round again datagram by datagram.
        gso_ = false;
        break;
      }
      ++sentMsgs;  // cannot go (no route, unreachable...): skip it, keep the rest
    }
    if (sentMsgs < count) {
      // Retry the rest without offload; what already went stays sent.
      for (std::size_t k = 0; k < sentMsgs; ++k) done += msgs[k].msg_hdr.msg_iovlen;
      continue;
    }
    done += used;
  }
  return {};
}

void LinuxBind::close() {
  if (const int wake = wake_; wake >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  WriterLock lock(io_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = -1;
  wake_ = -1;
  port_ = 0;
}

void LinuxBind::setMark(std::uint32_t mark) {
  ReaderLock lock(io_);
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace orlinq::awg
