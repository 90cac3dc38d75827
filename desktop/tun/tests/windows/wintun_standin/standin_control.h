// The test-only controls of the stand-in wintun.dll, exported beside the
// library's own function names. Tests reach them with GetProcAddress on the
// module the layer under test loaded.
#pragma once

#include <windows.h>

extern "C" {

// What the library has been asked to do since the last StandinReset.
struct StandinRecord {
  LONG createCalls, openCalls, closeAdapterCalls, startSessionCalls, endSessionCalls;
  LONG liveAdapters, liveSessions;  // adapters that exist, sessions not yet ended
  WCHAR lastName[128], lastTunnelType[128];
  BOOL lastGuidNull;
  GUID lastGuid;  // the GUID asked for, when not null
  DWORD lastCapacity;
  BOOL loggerSet;
};

using StandinResetFn = void (*)();
// The next call of `function` (an exported name) fails with `error`.
using StandinFailNextFn = void (*)(const char* function, DWORD error);
// An adapter that exists before anyone opens it.
using StandinAddAdapterFn = void (*)(LPCWSTR name, ULONG64 luid);
// The LUID the next created adapter gets.
using StandinSetNextLuidFn = void (*)(ULONG64 luid);
using StandinGetRecordFn = void (*)(StandinRecord* record);
// Puts packets into the newest session's receive ring (as the host would);
// returns FALSE when the ring has no room or there is no session.
using StandinInjectFn = BOOL (*)(const BYTE* packet, DWORD size);
// Takes the oldest packet sent on the newest session, waiting up to
// `waitMs`; returns its size, or -1 when none came.
using StandinTakeFn = LONG (*)(BYTE* buffer, DWORD capacity, DWORD waitMs);
// Sends a message through the logger the layer registered.
using StandinLogFn = void (*)(int level, LPCWSTR message);

}
