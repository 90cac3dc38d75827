// A stand-in for the Wintun driver library: the same exported functions over
// adapters that exist only in this DLL and rings in memory, plus controls for
// tests. Built twice: as wintun.dll, and without WintunGetAdapterLUID (the
// STANDIN_PARTIAL build) to show a library that lacks a function.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin_control.h"

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

using Logger = void(WINAPI*)(int level, DWORD64 timestamp, LPCWSTR message);

struct Adapter {
  std::wstring name;
  ULONG64 luid;
};

struct Handle {
  std::shared_ptr<Adapter> adapter;
  bool created;  // closing removes the adapter
};

// One direction of a session: packets in flight, with the bytes they hold
// counted against the ring's capacity.
struct Ring {
  struct Slot {
    std::vector<BYTE> data;
    bool taken = false;  // received by the layer, or sent and ready for the test
  };
  std::deque<Slot> slots;
  DWORD used = 0;
};

struct Session {
  DWORD capacity;
  HANDLE readEvent;  // manual reset: set while the receive ring holds packets
  Ring receive, send;
  std::condition_variable sent;
};

std::mutex mu;
StandinRecord record;
std::map<std::wstring, std::shared_ptr<Adapter>> adapters;
std::map<std::string, DWORD> failNext;
Session* newest = nullptr;
Logger logger = nullptr;
ULONG64 nextLuid = 0x0123456789ABCDEFull;

// Whether `function` is due to fail; sets the last error if so. Under mu.
bool failing(const char* function) {
  auto it = failNext.find(function);
  if (it == failNext.end()) return false;
  SetLastError(it->second);
  failNext.erase(it);
  return true;
}

void copyName(WCHAR (&to)[128], LPCWSTR from) {
  wcsncpy(to, from ? from : L"", 127);
  to[127] = 0;
}

void logLine(int level, LPCWSTR message) {
  if (logger) logger(level, 0, message);
}

Ring::Slot* slotAt(Ring& ring, const BYTE* p) {
  for (auto& s : ring.slots)
    if (s.data.data() == p) return &s;
  return nullptr;
}

}  // namespace

STANDIN_EXPORT void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  std::lock_guard lock(mu);
  ++record.createCalls;
  copyName(record.lastName, name);
  copyName(record.lastTunnelType, tunnelType);
  record.lastGuidNull = requestedGuid == nullptr;
  record.lastGuid = requestedGuid ? *requestedGuid : GUID{};
  if (failing("WintunCreateAdapter")) return nullptr;
  auto a = std::make_shared<Adapter>(Adapter{name, nextLuid});
  adapters[name] = a;
  ++record.liveAdapters;
  logLine(0, L"Creating adapter");
  return new Handle{a, true};
}

STANDIN_EXPORT void* WINAPI WintunOpenAdapter(LPCWSTR name) {
  std::lock_guard lock(mu);
  ++record.openCalls;
  if (failing("WintunOpenAdapter")) return nullptr;
  auto it = adapters.find(name);
  if (it == adapters.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new Handle{it->second, false};
}

STANDIN_EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lock(mu);
  ++record.closeAdapterCalls;
  auto* h = static_cast<Handle*>(adapter);
  if (h->created && adapters.erase(h->adapter->name)) --record.liveAdapters;
  delete h;
}

#ifndef STANDIN_PARTIAL
STANDIN_EXPORT void WINAPI WintunGetAdapterLUID(void* adapter, ULONG64* luid) {
  *luid = static_cast<Handle*>(adapter)->adapter->luid;
}
#endif

STANDIN_EXPORT void WINAPI WintunSetLogger(Logger newLogger) {
  std::lock_guard lock(mu);
  logger = newLogger;
  record.loggerSet = newLogger != nullptr;
}

STANDIN_EXPORT void* WINAPI WintunStartSession(void*, DWORD capacity) {
  std::lock_guard lock(mu);
  ++record.startSessionCalls;
  record.lastCapacity = capacity;
  if (failing("WintunStartSession")) return nullptr;
  auto* s = new Session{capacity, CreateEventW(nullptr, TRUE, FALSE, nullptr), {}, {}, {}};
  newest = s;
  ++record.liveSessions;
  return s;
}

STANDIN_EXPORT void WINAPI WintunEndSession(void* session) {
  std::lock_guard lock(mu);
  ++record.endSessionCalls;
  --record.liveSessions;
  auto* s = static_cast<Session*>(session);
  if (newest == s) newest = nullptr;
  CloseHandle(s->readEvent);
  delete s;
}

STANDIN_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return static_cast<Session*>(session)->readEvent;
}

STANDIN_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (failing("WintunReceivePacket")) return nullptr;
  for (auto& slot : s->receive.slots)
    if (!slot.taken) {
      slot.taken = true;
      *size = DWORD(slot.data.size());
      return slot.data.data();
    }
  ResetEvent(s->readEvent);
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}

STANDIN_EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  Ring& ring = static_cast<Session*>(session)->receive;
  for (auto it = ring.slots.begin(); it != ring.slots.end(); ++it)
    if (it->data.data() == packet) {
      ring.used -= DWORD(it->data.size());
      ring.slots.erase(it);
      return;
    }
}

STANDIN_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (failing("WintunAllocateSendPacket")) return nullptr;
  if (s->send.used + size > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  s->send.used += size;
  s->send.slots.push_back({std::vector<BYTE>(size), false});
  return s->send.slots.back().data.data();
}

STANDIN_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (Ring::Slot* slot = slotAt(s->send, packet)) slot->taken = true;
  s->sent.notify_all();
}

// Test controls.

STANDIN_EXPORT void StandinReset() {
  std::lock_guard lock(mu);
  record = {};
  record.loggerSet = logger != nullptr;
  adapters.clear();
  failNext.clear();
}

STANDIN_EXPORT void StandinFailNext(const char* function, DWORD error) {
  std::lock_guard lock(mu);
  failNext[function] = error;
}

STANDIN_EXPORT void StandinAddAdapter(LPCWSTR name, ULONG64 luid) {
  std::lock_guard lock(mu);
  adapters[name] = std::make_shared<Adapter>(Adapter{name, luid});
  ++record.liveAdapters;
}

STANDIN_EXPORT void StandinSetNextLuid(ULONG64 luid) {
  std::lock_guard lock(mu);
  nextLuid = luid;
}

STANDIN_EXPORT void StandinGetRecord(StandinRecord* out) {
  std::lock_guard lock(mu);
  *out = record;
}

STANDIN_EXPORT BOOL StandinInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  if (!newest || newest->receive.used + size > newest->capacity) return FALSE;
  newest->receive.used += size;
  newest->receive.slots.push_back({std::vector<BYTE>(packet, packet + size), false});
  SetEvent(newest->readEvent);
  return TRUE;
}

STANDIN_EXPORT LONG StandinTake(BYTE* buffer, DWORD capacity, DWORD waitMs) {
  std::unique_lock lock(mu);
  auto ready = [] {
    return newest && !newest->send.slots.empty() && newest->send.slots.front().taken;
  };
  if (!ready()) {
    Session* s = newest;
    if (!s) return -1;
    s->sent.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return newest != s || ready(); });
    if (!ready()) return -1;
  }
  Ring& ring = newest->send;
  std::vector<BYTE> data = std::move(ring.slots.front().data);
  ring.slots.pop_front();
  ring.used -= DWORD(data.size());
  if (data.size() > capacity) return -1;
  std::memcpy(buffer, data.data(), data.size());
  return LONG(data.size());
}

STANDIN_EXPORT void StandinLog(int level, LPCWSTR message) {
  Logger l;
  {
    std::lock_guard lock(mu);
    l = logger;
  }
  if (l) l(level, 0, message);
}
