// The system's resolver itself (linux/, windows/), unbounded: every address
// of `host` or the system's error text. lookup.h's systemResolve bounds it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace orlinq {

Result<std::vector<IPAddr>> queryResolver(const std::string& host);

}  // namespace orlinq
