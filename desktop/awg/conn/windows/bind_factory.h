// The socket layer for Windows: Registered I/O where the system offers it
// (RioBind), one ordinary socket otherwise (WindowsBind). The choice is made
// at each open: any failing RIO step there means the ordinary socket.
#pragma once

#include <memory>

#include "awg/conn/bind_fallback.h"

namespace orlinq::awg {

std::unique_ptr<FallbackBind> makeWindowsBind();

}  // namespace orlinq::awg
