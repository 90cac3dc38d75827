#include "helper/engines/awg_system.h"

#include "awg/conn/windows/bind_factory.h"
#include "net/windows/host_windows.h"
#include "tun/windows/wintun_device.h"

namespace orlinq {

AwgDeps systemAwgDeps() {
  AwgDeps deps;
  deps.createTun = [](const std::string& name, int mtu) -> Result<std::unique_ptr<tun::Device>> {
    auto dev = tun::WintunDevice::create(tun::wintunDll(), name, mtu, kAwgAdapterGuid);
    if (!dev) return dev.error();
    return std::unique_ptr<tun::Device>(std::move(*dev));
  };
  deps.createBind = [] { return std::unique_ptr<awg::Bind>(awg::makeWindowsBind()); };
  deps.host = std::make_shared<net::WindowsHost>();
  deps.blockDns = true;
  return deps;
}

}  // namespace orlinq
