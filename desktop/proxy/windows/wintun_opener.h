// The engine's adapter on Windows: a Wintun adapter through the shared
// Wintun layer (the existing adapter of the name taken over, else a new
// one) with a packet session on it.
#pragma once

#include "proxy/windows/windows_host.h"
#include "tun/windows/wintun_api.h"

namespace orlinq::proxy {

class WintunOpener final : public AdapterOpener {
 public:
  explicit WintunOpener(tun::WintunLibrary& library) : library_(library) {}
  Result<std::unique_ptr<TunDevice>> open(const std::string& name) override;

 private:
  tun::WintunLibrary& library_;
};

}  // namespace orlinq::proxy
