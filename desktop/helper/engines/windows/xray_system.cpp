#include "helper/engines/xray_system.h"

#include <windows.h>

#include <memory>

#include "helper/engines/lookup.h"
#include "helper/engines/xray_tunnel.h"
#include "net/windows/host_windows.h"
#include "proxy/windows/windows_host.h"
#include "proxy/windows/wintun_opener.h"
#include "tun/windows/wintun_api.h"

namespace orlinq {

std::function<TunnelResult(std::string_view, const PrefixList&)> systemStartXray(
    std::shared_ptr<net::Journal> journal) {
  auto host = std::make_shared<proxy::WindowsHost>(
      std::make_shared<net::WindowsHost>(), std::make_shared<proxy::WintunOpener>(tun::wintunDll()),
      [](std::chrono::milliseconds d) { Sleep(DWORD(d.count())); }, std::move(journal));
  return [host](std::string_view outbound, const PrefixList& prefixes) -> TunnelResult {
    return startXray(outbound, prefixes, XrayDeps{systemResolve, host});
  };
}

}  // namespace orlinq
