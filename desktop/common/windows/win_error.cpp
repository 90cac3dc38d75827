// The system's message table, through FormatMessageW.
#include <windows.h>

#include <iterator>

#include "common/windows/win_error.h"
#include "common/windows/text.h"

namespace orlinq {
namespace {

class WinMessages : public MessageTable {
 public:
  std::optional<std::string> lookup(uint32_t code, uint16_t langId) override {
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, langId, buf, DWORD(std::size(buf)), nullptr);
    if (n == 0) return std::nullopt;
    return narrow(std::wstring_view(buf, n));
  }
};

}  // namespace

MessageTable& systemMessages() {
  static WinMessages messages;
  return messages;
}

Error winError(uint32_t code) { return Error(winErrorText(systemMessages(), code), int(code)); }

Error lastWinError() { return winError(GetLastError()); }

}  // namespace orlinq
