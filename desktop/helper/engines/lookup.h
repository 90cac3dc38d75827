// The server host of a request as one IP address: a literal as written, a
// name by its first IPv4 address from the system resolver.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace orlinq {

// Every address of a host name, in the resolver's order, or the resolver's
// own error text. Tests pass their own; production uses systemResolve.
using Resolver = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;

// The operating system's resolver (getaddrinfo, both families), with the
// system's error text on failure. A host that is empty or holds a NUL byte
// fails as an unknown host without a query.
Result<std::vector<IPAddr>> systemResolve(const std::string& host);

// An IP literal (zone allowed) is returned unchanged, in its own family, and
// `resolve` is not called. Anything else goes to `resolve`: its error is
// returned unchanged; otherwise the first IPv4 answer (an IPv4-mapped one as
// plain IPv4), or "no address for " + host when there is none.
Result<IPAddr> lookupIP(std::string_view host, const Resolver& resolve = systemResolve);

}  // namespace orlinq
