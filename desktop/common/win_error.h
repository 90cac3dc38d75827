// The text of a Windows error code, as users of helper read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace orlinq {

// The system's message table (FormatMessageW on Windows).
class MessageTable {
 public:
  virtual ~MessageTable() = default;
  // The message for code in the language langId (0: the default search
  // order), or nothing when the system has none.
  virtual std::optional<std::string> lookup(uint32_t code, uint16_t langId) = 0;
};

inline constexpr uint16_t kLangEnglishUS = 0x0409;

// US English first, then the default language, trailing line breaks
// removed; "winapi error #" and the code in decimal when there is no text.
std::string winErrorText(MessageTable& table, uint32_t code);

}  // namespace orlinq
