// Which interface a TUN device is. A TUN device whose interface the host
// configuration may address also derives from TunnelInterface; luidOf finds
// that out from the device itself, so this layer needs no TUN type of its own.
#pragma once

#include "common/error.h"
#include "net/host.h"

namespace orlinq::net {

class TunnelInterface {
 public:
  virtual ~TunnelInterface() = default;
  // The LUID of the device's interface; 0 once the device is closed.
  virtual Luid luid() const = 0;
};

// The tunnel side of a TUN device, or null when the device is of another kind.
template <class Device>
const TunnelInterface* asTunnel(const Device& device) {
  return dynamic_cast<const TunnelInterface*>(&device);
}

// The tunnel's LUID; a device of another kind (null) fails with
// "not a Windows tunnel".
inline Result<Luid> luidOf(const TunnelInterface* tunnel) {
  if (!tunnel) return Error("not a Windows tunnel");
  return tunnel->luid();
}

}  // namespace orlinq::net
