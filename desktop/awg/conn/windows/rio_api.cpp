#include "awg/conn/windows/rio_api.h"

#include <windows.h>

#include <cstddef>

#include "awg/conn/windows/udp_socket.h"
#include "common/windows/win_error.h"
#include "common/windows/winsock.h"

namespace orlinq::awg::rio {
namespace {

// WSAID_MULTIPLE_RIO, {8509e081-96dd-4005-b165-9e2ee8c79e3f}.
const GUID kMultipleRio = {0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};
// SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER.
constexpr DWORD kGetMultipleExtensionFunctionPointer = _WSAIORW(IOC_WS2, 36);

// The copies in rio_api.h against Microsoft's documented x64 layouts and
// values, and against the system's headers where they carry them.
static_assert(kGetMultipleExtensionFunctionPointer == 0xC8000024);
#ifdef SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER
static_assert(kGetMultipleExtensionFunctionPointer == SIO_GET_MULTIPLE_EXTENSION_FUNCTION_POINTER);
#endif
#ifdef RIO_MSG_DONT_NOTIFY
static_assert(kMsgDontNotify == RIO_MSG_DONT_NOTIFY && kMsgDefer == RIO_MSG_DEFER &&
              kMsgCommitOnly == RIO_MSG_COMMIT_ONLY);
#endif
#ifdef RIO_CORRUPT_CQ
static_assert(kCorruptQueue == RIO_CORRUPT_CQ);
#endif
static_assert(sizeof(Buf) == 16 && offsetof(Buf, offset) == 8 && offsetof(Buf, length) == 12);
static_assert(sizeof(Completion) == 24 && offsetof(Completion, socketContext) == 8 &&
              offsetof(Completion, requestContext) == 16);
static_assert(sizeof(NotificationCompletion) == 32 && offsetof(NotificationCompletion, event) == 8);
static_assert(offsetof(FunctionTable, Receive) == 8 && sizeof(FunctionTable) == 8 + 13 * sizeof(void*));

}  // namespace

Result<FunctionTable> loadFunctionTable(SOCKET s) {
  GUID id = kMultipleRio;
  FunctionTable table{};
  table.cbSize = sizeof table;
  DWORD returned = 0;
  if (WSAIoctl(s, kGetMultipleExtensionFunctionPointer, &id, sizeof id, &table, sizeof table, &returned,
               nullptr, nullptr) == SOCKET_ERROR)
    return wsaError("registered I/O not offered");
  if (!table.ReceiveEx || !table.SendEx || !table.Notify)
    return Error("registered I/O not offered: incomplete function table");
  return table;
}

bool offered() {
  if (startWinsock() != 0) return false;
  SOCKET s = ::WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_REGISTERED_IO);
  if (s == INVALID_SOCKET) s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_REGISTERED_IO);
  if (s == INVALID_SOCKET) return false;
  const bool ok = loadFunctionTable(s).ok();
  ::closesocket(s);
  return ok;
}

Status SlotRegion::allocate(const FunctionTable& rio, std::size_t slots, std::size_t dataSize) {
  release();
  // Data, then the address, each slot a multiple of 16 bytes so addresses stay aligned.
  addressOffset_ = (dataSize + 15) & ~std::size_t(15);
  stride_ = (addressOffset_ + sizeof(SOCKADDR_INET) + 15) & ~std::size_t(15);
  dataSize_ = dataSize;
  const std::size_t total = slots * stride_;
  if (total > 0xFFFFFFFFu) return Error("registered buffer too large");
  void* p = VirtualAlloc(nullptr, total, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!p) return lastWinError().wrap("allocate registered buffer");
  base_ = static_cast<std::uint8_t*>(p);
  id_ = rio.RegisterBuffer(reinterpret_cast<PCHAR>(base_), DWORD(total));
  if (id_ == kInvalidBufferId) {
    Error e = wsaError("register buffer");
    release();
    return e;
  }
  rio_ = &rio;
  return {};
}

void SlotRegion::release() {
  if (id_ != kInvalidBufferId && rio_) rio_->DeregisterBuffer(id_);
  id_ = kInvalidBufferId;
  rio_ = nullptr;
  if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  base_ = nullptr;
}

Buf SlotRegion::dataBuf(std::size_t slot, std::size_t length) const {
  return Buf{id_, ULONG(slot * stride_), ULONG(length)};
}

Buf SlotRegion::addressBuf(std::size_t slot) const {
  return Buf{id_, ULONG(slot * stride_ + addressOffset_), ULONG(sizeof(SOCKADDR_INET))};
}

}  // namespace orlinq::awg::rio
