// The full path of this process's own executable file (Windows only).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace orlinq {

// Nothing when the system cannot tell; GetLastError then says why.
inline std::optional<std::wstring> ownExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // Cut off: try again with room for the longest path the system allows.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orlinq
