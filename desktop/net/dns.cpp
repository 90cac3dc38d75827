#include "net/dns.h"

#include <vector>

#include "common/ip.h"
#include "common/log.h"
#include "net/interface.h"

namespace orlinq::net {
namespace {

// Tells the DNS client to reread its settings. Without the notice the new
// values take effect later, so a refusal does not fail the operation; it
// is logged, as the one sign of why DNS lags behind.
void tellDnsClient(HostPort& host) {
  if (Status st = host.notifyParamChange("dnscache"); !st)
    log::line("dns: the DNS client was not told of the new settings, which take effect later: " +
              st.error().text());
}

// The registry form, for systems without SetInterfaceDnsSettings.
Status setDnsInRegistry(HostPort& host, const Guid& guid, Family family, const DnsSettings& settings) {
  const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                           (family == Family::v4 ? "Tcpip" : "Tcpip6") + "\\Parameters\\Interfaces\\" +
                           guidText(guid);
  auto key = host.openRegistryKey(path);
  if (!key) return key.error().wrap("opening interface registry key");
  if (Status st = (*key)->setString("NameServer", settings.nameServer); !st)
    return st.error().wrap("setting NameServer registry value");
  if (Status st = (*key)->setString("SearchList", settings.searchList); !st)
    return st.error().wrap("setting SearchList registry value");
  tellDnsClient(host);
  return {};
}

}  // namespace

Status setDnsRegistration(HostPort& host, Luid luid, bool enabled) {
  auto guid = host.guidFromLuid(luid);
  if (!guid) return guid.error();
  if (host.hasInterfaceDnsSettings()) return host.setInterfaceDnsRegistration(*guid, enabled);
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guidText(*guid);
  auto key = host.openRegistryKey(path);
  if (!key) return key.error().wrap("opening interface registry key");
  for (const char* name : {"RegistrationEnabled", "RegisterAdapterName"}) {
    if (Status st = (*key)->setDword(name, enabled ? 1 : 0); !st)
      return st.error().wrap(std::string("setting ") + name + " registry value");
  }
  tellDnsClient(host);
  return {};
}

Status setDnsServers(HostPort& host, Luid luid, Family family, std::span<const IPAddr> servers) {
  DnsSettings settings;
  settings.ipv6 = family == Family::v6;
  for (const IPAddr& s : servers) {
    if (familyOf(s) != family) continue;
    if (!settings.nameServer.empty()) settings.nameServer += ',';
    settings.nameServer += s.str();
  }
  auto guid = host.guidFromLuid(luid);
  if (!guid) return guid.error();
  if (host.hasInterfaceDnsSettings()) return host.setInterfaceDnsSettings(*guid, settings);
  return setDnsInRegistry(host, *guid, family, settings);
}

Status setDNS(HostPort& host, const TunnelInterface* tunnel, std::string_view server) {
  auto luid = luidOf(tunnel);
  if (!luid) return luid.error();
  auto addr = parseIP(server, Zone::Allowed);
  if (!addr) return Error("invalid IP address \"" + std::string(server) + "\"");
  const IPAddr servers[] = {*addr};
  return setDnsServers(host, *luid, Family::v4, servers);
}

InterfaceBytes ifaceBytes(HostPort& host, std::string_view name) {
  auto list = host.adapters();
  if (!list) return {};
  for (const AdapterEntry& a : *list) {
    if (a.friendlyName != name) continue;
    auto luid = host.luidFromIndex(a.ifIndex);
    if (!luid) return {};
    auto row = host.interfaceRow(*luid);
    if (!row) return {};
    return {row->inOctets, row->outOctets};
  }
  return {};
}

}  // namespace orlinq::net
