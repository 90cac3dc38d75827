// Shared by the parts of the build: the refusal texts.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "proxy/plan.h"

namespace orlinq::proxy::detail {

// A text as a JSON string for a reason, cut after 64 bytes.
std::string quote(std::string_view text);

// "<path>: <quoted value> <what>"
Error refuse(const std::string& path, std::string_view value, std::string_view what);

// Each outbound in order, or the first refusal.
Result<std::vector<OutboundPlan>> buildOutbounds(const std::vector<OutboundConfig>& outbounds);

}  // namespace orlinq::proxy::detail
