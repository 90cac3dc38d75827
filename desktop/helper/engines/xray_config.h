// What the proxy engine is given: the caller's outbound reduced to a fixed
// whitelist, and the whole engine configuration document around it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "common/json_value.h"
#include "helper/local.h"
#include "helper/engines/lookup.h"

namespace orlinq {

// Reads the raw "outbound" member of a request (empty when it was absent),
// checks it, resolves its server with lookupIP, and builds the proxy
// outbound from the whitelisted members only. Errors: "invalid connection
// settings", "unsupported connection type", or lookupIP's error unchanged.
Result<json::Value> cleanOutbound(std::string_view raw, const Resolver& resolve = systemResolve);

// The engine configuration document: compact JSON, members in ascending
// byte order, no trailing newline. The direct outbound and the routing rule
// are there only when `prefixes` is not empty; their order is kept.
Result<std::string> xrayJSON(const json::Value& outbound, const PrefixList& prefixes);

}  // namespace orlinq
