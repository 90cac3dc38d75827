#include "net/linux/netlink.h"

#include <libmnl/libmnl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orlinq::net {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Error errnoError(int e) { return Error(std::strerror(e)); }

constexpr int kDumpAttempts = 5;

struct DumpState {
  const std::function<void(const nlmsghdr*)>* each;
  bool interrupted = false;
};

int onMessage(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) st->interrupted = true;
  if (st->each && *st->each) (*st->each)(nlh);
  return MNL_CB_OK;
}

// Sends the message and runs the answer through onMessage until the
// acknowledgement or the end of the dump.
Status exchange(NetlinkMessage& request, DumpState& state) {
  Socket sock(mnl_socket_open(NETLINK_ROUTE));
  if (!sock) return errnoError(errno);
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errnoError(errno);
  nlmsghdr* nlh = request.header();
  nlh->nlmsg_seq = 1;
  const unsigned portid = mnl_socket_get_portid(sock.get());
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) return errnoError(errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (n < 0) return errnoError(errno);
    int ret = mnl_cb_run(buf.data(), std::size_t(n), 1, portid, onMessage, &state);
    if (ret == MNL_CB_ERROR) {
      if (errno == EINTR) {
        state.interrupted = true;
        return {};
      }
      return errnoError(errno);
    }
    if (ret == MNL_CB_STOP) return {};
  }
}

}  // namespace

NetlinkMessage::NetlinkMessage(std::uint16_t type, std::uint16_t flags) : buf_(MNL_ALIGN(sizeof(nlmsghdr))) {
  nlmsghdr* h = header();
  h->nlmsg_len = std::uint32_t(buf_.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | flags);
}

void* NetlinkMessage::reserve(std::size_t size) {
  const std::size_t at = buf_.size();
  buf_.resize(at + MNL_ALIGN(size));
  header()->nlmsg_len = std::uint32_t(buf_.size());
  return buf_.data() + at;
}

void NetlinkMessage::put(std::uint16_t type, const void* data, std::size_t size) {
  auto* attr = static_cast<nlattr*>(reserve(MNL_ATTR_HDRLEN + size));
  attr->nla_type = type;
  attr->nla_len = std::uint16_t(MNL_ATTR_HDRLEN + size);
  std::memcpy(reinterpret_cast<std::uint8_t*>(attr) + MNL_ATTR_HDRLEN, data, size);
}

Status netlinkCall(NetlinkMessage& request, const std::function<void(const nlmsghdr*)>& each) {
  request.header()->nlmsg_flags |= NLM_F_ACK;
  DumpState state{&each};
  return exchange(request, state);
}

Status netlinkDump(NetlinkMessage& request, const std::function<void(const nlmsghdr*)>& each) {
  request.header()->nlmsg_flags |= NLM_F_DUMP;
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    std::vector<std::vector<std::uint8_t>> answers;
    std::function<void(const nlmsghdr*)> keep = [&](const nlmsghdr* h) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(h);
      answers.emplace_back(p, p + h->nlmsg_len);
    };
    DumpState state{&keep};
    if (Status st = exchange(request, state); !st) return st;
    if (state.interrupted) continue;
    for (const auto& a : answers) each(reinterpret_cast<const nlmsghdr*>(a.data()));
    return {};
  }
  return Error("changed while being read");
}

}  // namespace orlinq::net
