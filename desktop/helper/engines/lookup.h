// The server host of a request as one IP address: a literal as written, a
// name by its first IPv4 address from the system resolver.
#pragma once

#include <chrono>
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
// fails as an unknown host without a query. Bounded by boundedResolver with
// kResolveLimit, since a resolver that never answers would otherwise hold up
// every command, and the service's stop, behind it.
Result<std::vector<IPAddr>> systemResolve(const std::string& host);

constexpr std::chrono::milliseconds kResolveLimit{5000};

// `inner` run on a task of its own, waited for at most `limit`: after that
// the error "name resolution timed out", and the late answer is dropped. At
// most four queries may be left running so; while they are, a new one fails
// at once with "name resolution busy".
Resolver boundedResolver(Resolver inner, std::chrono::milliseconds limit);

// An IP literal (zone allowed) is returned unchanged, in its own family, and
// `resolve` is not called. Anything else goes to `resolve`: its error is
// returned unchanged; otherwise the first IPv4 answer (an IPv4-mapped one as
// plain IPv4), or "no address for " + host when there is none.
Result<IPAddr> lookupIP(std::string_view host, const Resolver& resolve = systemResolve);

}  // namespace orlinq
