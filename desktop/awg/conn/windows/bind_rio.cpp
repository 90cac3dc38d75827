#include "awg/conn/windows/bind_rio.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "awg/conn/windows/socket_address.h"
#include "awg/conn/windows/udp_socket.h"
#include "common/windows/win_error.h"
#include "common/windows/winsock.h"

namespace orlinq::awg {
namespace {

PVOID context(std::size_t slot) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(slot)); }

}  // namespace

RioBind::RioBind() {
  started_ = startWinsock() == 0;
  closeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

RioBind::~RioBind() {
  close();
  if (closeEvent_) CloseHandle(closeEvent_);
}

Status RioBind::open(std::uint16_t port) {
  std::unique_lock lock(io_);
  if (open_) return Error("socket already open");
  if (!closeEvent_) return Error("registered I/O: no close event");
  auto u = openUdpSocket(port, WSA_FLAG_REGISTERED_IO);
  if (!u) return u.error();
  sock_ = u->sock;
  v6_ = u->v6;
  auto fail = [&](Error e) -> Status {
    teardown();
    return e;
  };
  auto table = rio::loadFunctionTable(sock_);
  if (!table) return fail(table.error());
  rio_ = *table;
  if (auto s = recvSlots_.allocate(rio_, kReceiveSlots, kMaxDatagram); !s) return fail(s.error());
  if (auto s = sendSlots_.allocate(rio_, kSendSlots, kMaxDatagram); !s) return fail(s.error());
  recvEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  sendEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!recvEvent_ || !sendEvent_) return fail(lastWinError().wrap("create completion event"));
  // Each queue signals its event once RIONotify was called and a completion is there.
  rio::NotificationCompletion nc{};
  nc.type = rio::kEventCompletion;
  nc.event.eventHandle = recvEvent_;
  nc.event.notifyReset = TRUE;
  recvCq_ = rio_.CreateCompletionQueue(DWORD(kReceiveSlots), &nc);
  if (!recvCq_) return fail(wsaError("create receive completion queue"));
  nc.event.eventHandle = sendEvent_;
  sendCq_ = rio_.CreateCompletionQueue(DWORD(kSendSlots), &nc);
  if (!sendCq_) return fail(wsaError("create send completion queue"));
  recvResults_.resize(kReceiveSlots);
  sendResults_.resize(kSendSlots);
  freeSend_.clear();
  for (std::size_t i = kSendSlots; i-- > 0;) freeSend_.push_back(i);
  rq_ = rio_.CreateRequestQueue(sock_, ULONG(kReceiveSlots), 1, ULONG(kSendSlots), 1, recvCq_, sendCq_, nullptr);
  if (!rq_) return fail(wsaError("create request queue"));
  {
    std::lock_guard rq(rqMu_);
    for (std::size_t i = 0; i < kReceiveSlots; ++i)
      if (!postReceive(i)) return fail(wsaError("post receive"));
  }
  held_.clear();
  ResetEvent(closeEvent_);
  closing_ = false;
  port_ = u->port;
  open_ = true;
  return {};
}

void RioBind::teardown() {
  // Closing the socket ends its request queue and aborts what is in flight;
  // only then may the queues and the registered memory go.
  if (sock_ != INVALID_SOCKET) ::closesocket(sock_);
  sock_ = INVALID_SOCKET;
  rq_ = nullptr;
  drainAborted();
  if (recvCq_) rio_.CloseCompletionQueue(recvCq_);
  if (sendCq_) rio_.CloseCompletionQueue(sendCq_);
  recvCq_ = sendCq_ = nullptr;
  recvSlots_.release();
  sendSlots_.release();
  if (recvEvent_) CloseHandle(recvEvent_);
  if (sendEvent_) CloseHandle(sendEvent_);
  recvEvent_ = sendEvent_ = nullptr;
  held_.clear();
  freeSend_.clear();
  open_ = false;
  port_ = 0;
}

void RioBind::drainAborted() {
  // Registered memory that a request still uses must not be deregistered.
  // The requests aborted by closing the socket complete soon after; wait for
  // them, but not without bound in case a completion never comes.
  if (!recvCq_ || !sendCq_ || !recvEvent_ || !sendEvent_) return;
  std::size_t sendsInFlight = kSendSlots - std::min(kSendSlots, freeSend_.size());
  const ULONGLONG deadline = GetTickCount64() + 1000;
  while ((recvPosted_ > 0 || sendsInFlight > 0) && GetTickCount64() < deadline) {
    ULONG n = rio_.DequeueCompletion(recvCq_, recvResults_.data(), ULONG(recvResults_.size()));
    if (n == rio::kCorruptQueue) break;
    recvPosted_ -= std::min<std::size_t>(n, recvPosted_);
    n = rio_.DequeueCompletion(sendCq_, sendResults_.data(), ULONG(sendResults_.size()));
    if (n == rio::kCorruptQueue) break;
    sendsInFlight -= std::min<std::size_t>(n, sendsInFlight);
    if (recvPosted_ == 0 && sendsInFlight == 0) break;
    (void)arm(recvCq_, "drain");
    (void)arm(sendCq_, "drain");
    HANDLE events[2] = {recvEvent_, sendEvent_};
    WaitForMultipleObjects(2, events, FALSE, 50);
  }
  recvPosted_ = 0;
}

bool RioBind::postReceive(std::size_t slot) {
  rio::Buf data = recvSlots_.dataBuf(slot, kMaxDatagram);
  rio::Buf from = recvSlots_.addressBuf(slot);
  if (!rio_.ReceiveEx(rq_, &data, 1, nullptr, &from, nullptr, nullptr, 0, context(slot))) return false;
  ++recvPosted_;
  return true;
}

Status RioBind::arm(rio::CompletionQueue cq, const char* what) {
  const int e = rio_.Notify(cq);
  // WSAEALREADY: an earlier request to notify is still pending, which serves as well.
  if (e != 0 && e != WSAEALREADY) return winError(std::uint32_t(e)).wrap(what);
  return {};
}

Status RioBind::wait(HANDLE queueEvent, const char* what) {
  HANDLE events[2] = {queueEvent, closeEvent_};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) return lastWinError().wrap(what);
  if (closing_) return Error("socket closed");
  return {};
}

Result<std::size_t> RioBind::receive(std::span<Datagram> batch) {
  std::shared_lock lock(io_);
  std::lock_guard r(recvMu_);
  if (!open_ || closing_) return Error("socket closed");
  if (batch.empty()) return std::size_t(0);
  auto repost = [&](std::span<const std::size_t> slots) -> Status {
    std::lock_guard rq(rqMu_);
    for (std::size_t slot : slots)
      if (!postReceive(slot)) return wsaError("post receive");
    return {};
  };
  if (auto s = repost(held_); !s) return s.error();
  held_.clear();
  const ULONG want = ULONG(std::min(batch.size(), recvResults_.size()));
  // Empty: ask for a notification, look once more (a completion may have
  // come in between), and only then wait.
  bool armed = false;
  for (;;) {
    if (closing_) return Error("socket closed");
    const ULONG n = rio_.DequeueCompletion(recvCq_, recvResults_.data(), want);
    if (n == rio::kCorruptQueue) return Error("receive: completion queue corrupt");
    std::size_t got = 0;
    recvPosted_ -= n;
    for (ULONG i = 0; i < n; ++i) {
      const rio::Completion& c = recvResults_[i];
      const auto slot = std::size_t(c.requestContext);
      held_.push_back(slot);
      // Failed receives (truncated datagrams among them) are skipped; their
      // slots go back to the ring with the others at the next call.
      if (c.status != 0) continue;
      sockaddr_storage from{};
      std::memcpy(&from, recvSlots_.address(slot), sizeof(SOCKADDR_INET));
      batch[got] = Datagram{recvSlots_.data(slot), c.bytesTransferred, kMaxDatagram, fromSockaddr(from)};
      ++got;
    }
    if (got) return got;
    if (n) {
      if (auto s = repost(held_); !s) return s.error();
      held_.clear();
      continue;
    }
    if (!armed) {
      if (auto s = arm(recvCq_, "receive"); !s) return s.error();
      armed = true;
      continue;
    }
    if (auto s = wait(recvEvent_, "receive"); !s) return s.error();
    armed = false;
  }
}

void RioBind::reapSends() {
  const ULONG n = rio_.DequeueCompletion(sendCq_, sendResults_.data(), ULONG(sendResults_.size()));
  if (n == rio::kCorruptQueue) return;
  // A failed send is a lost datagram; its slot is free again all the same.
  for (ULONG i = 0; i < n; ++i) freeSend_.push_back(std::size_t(sendResults_[i].requestContext));
}

void RioBind::commitSends() {
  std::lock_guard rq(rqMu_);
  rio_.SendEx(rq_, nullptr, 0, nullptr, nullptr, nullptr, nullptr, rio::kMsgCommitOnly, nullptr);
}

Result<std::size_t> RioBind::takeSendSlot(bool& deferred) {
  if (freeSend_.empty()) reapSends();
  bool armed = false;  // as in receive: arm, look once more, then wait
  while (freeSend_.empty()) {
    // Deferred sends must be started before waiting for any of them to end.
    if (deferred) commitSends();
    deferred = false;
    if (!armed) {
      if (auto s = arm(sendCq_, "send"); !s) return s.error();
      armed = true;
    } else {
      if (auto s = wait(sendEvent_, "send"); !s) return s.error();
      armed = false;
    }
    reapSends();
  }
  const std::size_t slot = freeSend_.back();
  freeSend_.pop_back();
  return slot;
}

Status RioBind::send(std::span<const Datagram> batch) {
  std::shared_lock lock(io_);
  std::lock_guard s(sendMu_);
  if (!open_ || closing_) return Error("socket closed");
  bool deferred = false;
  for (const auto& d : batch) {
    if (d.size > kMaxDatagram) continue;  // dropped; the rest still go
    auto slot = takeSendSlot(deferred);
    if (!slot) return slot.error();
    std::memcpy(sendSlots_.data(*slot), d.data, d.size);
    sockaddr_storage to;
    const socklen_t toLen = toSockaddr(d.endpoint, v6_, to);
    SOCKADDR_INET* addr = sendSlots_.address(*slot);
    std::memset(addr, 0, sizeof *addr);
    std::memcpy(addr, &to, std::min<std::size_t>(toLen, sizeof *addr));
    rio::Buf data = sendSlots_.dataBuf(*slot, d.size);
    rio::Buf dest = sendSlots_.addressBuf(*slot);
    // All but the last wait for the last, which starts the whole batch.
    const DWORD flags = &d == &batch.back() ? 0 : rio::kMsgDefer;
    bool ok;
    {
      std::lock_guard rq(rqMu_);
      ok = rio_.SendEx(rq_, &data, 1, nullptr, &dest, nullptr, nullptr, flags, context(*slot));
    }
    if (ok)
      deferred = flags == rio::kMsgDefer;
    else
      freeSend_.push_back(*slot);  // not queued: this datagram is lost
  }
  if (deferred) commitSends();
  return {};
}

void RioBind::close() {
  // Wake a receive or send that waits, then wait for them to leave.
  closing_ = true;
  if (closeEvent_) SetEvent(closeEvent_);
  std::unique_lock lock(io_);
  if (open_) teardown();
}

}  // namespace orlinq::awg
