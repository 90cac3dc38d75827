// The engine's adapter on Windows: a Wintun adapter through the shared
// Wintun layer (the existing adapter of the name taken over, else a new
// one) with a packet session on it.
#pragma once

#include "proxy/windows/windows_host.h"
#include "tun/windows/wintun_api.h"

namespace orlinq::proxy {

// The GUID of the engine's adapter whenever it is created, so that Windows
// keeps one network profile for it; the AmneziaWG engine's is another.
inline constexpr net::Guid kProxyAdapterGuid{
    0x3c1e7a90, 0x5b2d, 0x4f61, {0x8a, 0x47, 0x0d, 0x93, 0xe2, 0x5c, 0x71, 0xb8}};

class WintunOpener final : public AdapterOpener {
 public:
  explicit WintunOpener(tun::WintunLibrary& library) : library_(library) {}
  Result<std::unique_ptr<TunDevice>> open(const std::string& name) override;

 private:
  tun::WintunLibrary& library_;
};

}  // namespace orlinq::proxy
