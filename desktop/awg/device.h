// The userspace AmneziaWG device: WireGuard over a TUN device and a UDP
// socket layer, with AmneziaWG's obfuscation of the handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "awg/conn/bind.h"
#include "awg/environment.h"
#include "awg/logger.h"
#include "tun/tun.h"
#include "common/error.h"

namespace orlinq::awg {

struct DeviceCore;

class Device {
 public:
  // Cannot fail; nothing runs until up(). `env`: the clock and load policy
  // (defaults: the steady clock, the handshake queue's fill level).
  Device(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind, Logger log,
         DeviceEnvironment env = {});
  ~Device();  // close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a "set" text (the key=value lines). Any refusal fails the whole
  // text and changes nothing; the error's code is the errno the configuration
  // protocol answers with (negated there): EINVAL for a refused text,
  // EADDRINUSE when the new listen port cannot be bound.
  Status set(std::string_view text);
  // The "get" answer's key=value lines (without the errno line).
  std::string get() const;
  // Opens the sockets and starts the workers and peers; a peer with a
  // persistent keepalive sends its first one at once.
  Status up();
  // Closes the TUN device, then the sockets, drops the peers and waits for
  // the workers. Later calls do nothing.
  void close();

 private:
  friend struct DeviceTestAccess;  // tests inspect peers and the handshake queue
  std::unique_ptr<DeviceCore> core_;
};

}  // namespace orlinq::awg
