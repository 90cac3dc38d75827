#include "net/host.h"

#include <cstdio>

namespace orlinq::net {

std::string guidText(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.data1),
                unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

namespace {
Error unavailable() { return Error("not available on this system"); }
}  // namespace

Status HostPort::setInterfaceDnsRegistration(const Guid&, bool) { return unavailable(); }
Result<std::unique_ptr<Watch>> HostPort::watchChanges(std::function<void()>) { return unavailable(); }
Status HostPort::setUnicastInterface(std::intptr_t, Family, std::uint32_t) { return unavailable(); }
Status HostPort::flushDnsCache() { return unavailable(); }
Result<std::unique_ptr<FilterSession>> HostPort::openFilterSession() { return unavailable(); }
Result<std::string> HostPort::programPath() { return unavailable(); }
Status HostPort::addUnreachableRoute(const IPPrefix&) { return unavailable(); }
Result<bool> HostPort::deleteUnreachableRoute(const IPPrefix&) { return unavailable(); }

}  // namespace orlinq::net
