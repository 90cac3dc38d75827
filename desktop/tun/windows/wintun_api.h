// The Wintun driver library ("wintun.dll"), loaded at run time. Its types and
// functions are declared here from the library's public API description (the
// Reference section of its README); every function is WINAPI and lives in
// the DLL only, so the table below is filled with GetProcAddress.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"

namespace orlinq::tun {

// WINTUN_ADAPTER_HANDLE and WINTUN_SESSION_HANDLE: opaque to the caller.
using WintunAdapterHandle = struct WintunAdapterTag*;
using WintunSessionHandle = struct WintunSessionTag*;

// WINTUN_LOGGER_LEVEL.
enum WintunLogLevel : int { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogErr = 2 };

// WINTUN_LOGGER_CALLBACK: the level, the time in 100 ns units since 1601
// (UTC), and the message.
using WintunLoggerCallback = void(WINAPI*)(WintunLogLevel level, DWORD64 timestamp, LPCWSTR message);

// Ring capacities the library accepts, and the largest packet it carries.
inline constexpr DWORD kWintunMinRingCapacity = 0x20000;
inline constexpr DWORD kWintunMaxRingCapacity = 0x4000000;
inline constexpr DWORD kWintunMaxIpPacketSize = 0xFFFF;

// The functions the helper calls, by their exported names.
struct WintunApi {
  // Name and tunnel type up to 127 characters; a null GUID lets the system
  // choose one. Null with the last error set on failure.
  WintunAdapterHandle(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
  WintunAdapterHandle(WINAPI* openAdapter)(LPCWSTR name);
  // Releases the handle; an adapter made by createAdapter is removed with it.
  void(WINAPI* closeAdapter)(WintunAdapterHandle adapter);
  void(WINAPI* getAdapterLuid)(WintunAdapterHandle adapter, NET_LUID* luid);
  // A null callback turns the library's logging off. Process-wide.
  void(WINAPI* setLogger)(WintunLoggerCallback callback);
  // Capacity: a power of two between the two limits above.
  WintunSessionHandle(WINAPI* startSession)(WintunAdapterHandle adapter, DWORD capacity);
  void(WINAPI* endSession)(WintunSessionHandle session);
  // Signalled while packets wait to be received; owned by the session.
  HANDLE(WINAPI* getReadWaitEvent)(WintunSessionHandle session);
  // A packet in the ring, or null with ERROR_NO_MORE_ITEMS (none yet),
  // ERROR_HANDLE_EOF (adapter terminating) or ERROR_INVALID_DATA (ring
  // corrupt) as the last error. Each packet is released after use.
  BYTE*(WINAPI* receivePacket)(WintunSessionHandle session, DWORD* packetSize);
  void(WINAPI* releaseReceivePacket)(WintunSessionHandle session, const BYTE* packet);
  // Room for a packet in the ring, or null with ERROR_HANDLE_EOF or
  // ERROR_BUFFER_OVERFLOW (ring full). Packets leave in allocation order.
  BYTE*(WINAPI* allocateSendPacket)(WintunSessionHandle session, DWORD packetSize);
  void(WINAPI* sendPacket)(WintunSessionHandle session, const BYTE* packet);
};

// One driver library file, loaded on first use from the application's
// directory or the system directory only (never the working directory or
// PATH). Once loaded it stays loaded for the life of the process, with the
// library's log passed to the process-wide logger.
class WintunLibrary {
 public:
  explicit WintunLibrary(std::wstring fileName) : fileName_(std::move(fileName)) {}
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  // The function table. Fails with "Error loading <file> DLL: Unable to load
  // library: <cause>" or "Error getting <function> address: <cause>"; a
  // failed attempt leaves nothing loaded and is tried again next time.
  Result<const WintunApi*> load();

 private:
  std::wstring fileName_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  WintunApi api_{};      // filled once under mu_, read-only afterwards
};

// "wintun.dll", the library the helper ships beside its program.
WintunLibrary& wintunDll();

}  // namespace orlinq::tun
