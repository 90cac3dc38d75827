// The Winsock Registered I/O (RIO) extension: its types and function table,
// declared here because this toolchain's mswsock.h (mingw-w64 10) has none.
// Layouts follow Microsoft's documentation of mswsock.h and mswsockdef.h; the
// names live in orlinq::awg::rio so a newer mswsock.h cannot clash with them.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace orlinq::awg::rio {

using BufferId = struct BufferIdTag*;
using CompletionQueue = struct CompletionQueueTag*;
using RequestQueue = struct RequestQueueTag*;

inline const BufferId kInvalidBufferId = reinterpret_cast<BufferId>(static_cast<ULONG_PTR>(0xFFFFFFFF));
inline constexpr ULONG kCorruptQueue = 0xFFFFFFFF;  // RIODequeueCompletion's failure value

// A span of a registered buffer.
struct Buf {
  BufferId bufferId;
  ULONG offset;
  ULONG length;
};

// One completed request.
struct Completion {
  LONG status;  // 0 or a Winsock error code
  ULONG bytesTransferred;
  ULONGLONG socketContext;
  ULONGLONG requestContext;
};

inline constexpr int kEventCompletion = 1;  // RIO_EVENT_COMPLETION

struct NotificationCompletion {
  int type;
  union {
    struct {
      HANDLE eventHandle;
      BOOL notifyReset;
    } event;
    struct {
      HANDLE iocpHandle;
      PVOID completionKey;
      PVOID overlapped;
    } iocp;
  };
};

// Request flags.
inline constexpr DWORD kMsgDontNotify = 0x1;
inline constexpr DWORD kMsgDefer = 0x2;
inline constexpr DWORD kMsgCommitOnly = 0x8;

// RIO_EXTENSION_FUNCTION_TABLE, member for member.
struct FunctionTable {
  DWORD cbSize;
  BOOL(WINAPI* Receive)(RequestQueue, Buf*, ULONG, DWORD, PVOID);
  int(WINAPI* ReceiveEx)(RequestQueue, Buf*, ULONG, Buf*, Buf*, Buf*, Buf*, DWORD, PVOID);
  BOOL(WINAPI* Send)(RequestQueue, Buf*, ULONG, DWORD, PVOID);
  BOOL(WINAPI* SendEx)(RequestQueue, Buf*, ULONG, Buf*, Buf*, Buf*, Buf*, DWORD, PVOID);
  void(WINAPI* CloseCompletionQueue)(CompletionQueue);
  CompletionQueue(WINAPI* CreateCompletionQueue)(DWORD, NotificationCompletion*);
  RequestQueue(WINAPI* CreateRequestQueue)(SOCKET, ULONG, ULONG, ULONG, ULONG, CompletionQueue,
                                           CompletionQueue, PVOID);
  ULONG(WINAPI* DequeueCompletion)(CompletionQueue, Completion*, ULONG);
  void(WINAPI* DeregisterBuffer)(BufferId);
  int(WINAPI* Notify)(CompletionQueue);
  BufferId(WINAPI* RegisterBuffer)(PCHAR, DWORD);
  BOOL(WINAPI* ResizeCompletionQueue)(CompletionQueue, DWORD);
  BOOL(WINAPI* ResizeRequestQueue)(RequestQueue, DWORD, DWORD);
};

// The function table of the provider behind `s` (a socket created with
// WSA_FLAG_REGISTERED_IO). Fails where the system offers no RIO (Wine).
Result<FunctionTable> loadFunctionTable(SOCKET s);

// Whether this system hands out the RIO function table at all.
bool offered();

// Page-aligned memory of `slots` equal slots, registered with RIO as one
// buffer. Each slot holds a datagram of up to `dataSize` bytes followed by
// a SOCKADDR_INET for its remote address.
class SlotRegion {
 public:
  SlotRegion() = default;
  SlotRegion(const SlotRegion&) = delete;
  SlotRegion& operator=(const SlotRegion&) = delete;
  ~SlotRegion() { release(); }

  Status allocate(const FunctionTable& rio, std::size_t slots, std::size_t dataSize);
  void release();

  std::uint8_t* data(std::size_t slot) const { return base_ + slot * stride_; }
  SOCKADDR_INET* address(std::size_t slot) const {
    return reinterpret_cast<SOCKADDR_INET*>(data(slot) + addressOffset_);
  }
  Buf dataBuf(std::size_t slot, std::size_t length) const;
  Buf addressBuf(std::size_t slot) const;
  std::size_t dataSize() const { return dataSize_; }

 private:
  const FunctionTable* rio_ = nullptr;
  std::uint8_t* base_ = nullptr;
  BufferId id_ = kInvalidBufferId;
  std::size_t stride_ = 0, dataSize_ = 0, addressOffset_ = 0;
};

}  // namespace orlinq::awg::rio
