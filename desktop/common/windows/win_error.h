// Windows error codes as error values, with the system's own texts.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/win_error.h"

namespace orlinq {

// FormatMessageW over the system's message table.
MessageTable& systemMessages();
// The error value of a Windows error code, with the system's text; the
// code is kept, for callers that tell causes apart.
Error winError(uint32_t code);
// The error value of GetLastError().
Error lastWinError();

}  // namespace orlinq
