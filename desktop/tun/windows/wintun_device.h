// The TUN device over a Wintun adapter: packets move through the session's
// rings, copied once each way between a ring and the caller's buffers.
// One thread reads at a time; writers may run beside it. Closing ends the
// session and releases the adapter (removing it when this device created it).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "net/tunnel.h"
#include "tun/tun.h"
#include "common/windows/handle.h"
#include "tun/windows/wintun_adapter.h"
#include "tun/windows/wintun_api.h"

namespace orlinq::tun {

// Adapter name and tunnel type of the helper's tunnels.
inline constexpr char kAdapterName[] = "Orlinq";
inline constexpr char kTunnelType[] = "WireGuard";
// Bytes in each of the session's rings (8 MiB).
inline constexpr DWORD kRingCapacity = 0x800000;

class WintunDevice final : public tun::Device, public net::TunnelInterface {
 public:
  enum class Adapter { create, openOrCreate };

  // Loads the library on first use, gets the adapter `name` (a new one, or
  // the existing one first with openOrCreate) and starts a session on it.
  // `mtu` is what the device reports; the interface's own MTU is not set.
  // A new adapter gets the GUID `guid`: one fixed GUID keeps Windows from
  // making a new network profile (and registry keys) for every adapter.
  // Failures: "Error creating interface: <cause>" (the library's loading
  // errors included), "Error opening interface: <cause>", "Error starting
  // session: <cause>"; nothing is left behind.
  static Result<std::unique_ptr<WintunDevice>> create(WintunLibrary& library, const std::string& name, int mtu,
                                                      const net::Guid& guid, Adapter how = Adapter::create);
  ~WintunDevice() override;

  Result<std::size_t> read(std::span<tun::Packet> packets) override;
  // A packet the ring has no room for is dropped.
  Status write(std::span<const tun::Packet> packets) override;
  int mtu() const override { return mtu_; }
  Result<std::string> name() const override { return name_; }
  // Wakes a blocked read, waits for reads and writes under way, ends the
  // session and releases the adapter. Later calls do nothing.
  void close() override;
  // Wakes a blocked read and fails every later one, leaving the session
  // and the adapter to close(): for an owner that stops reading before it
  // undoes what it configured on the adapter.
  void stopReading();

  // The adapter's LUID; 0 once closed.
  net::Luid luid() const override { return net::Luid{luid_.load()}; }
  // Whether the adapter was made for this device (closing removes it) or
  // existed before (closing leaves it).
  bool created() const { return created_; }

 private:
  WintunDevice(WintunAdapter adapter, WintunSession session, HANDLE wake, std::string name, int mtu);

  // Lock: io_ is held shared by read and write, exclusive by close, so the
  // session never ends under a reader or writer.
  std::shared_mutex io_;
  WintunAdapter adapter_;
  WintunSession session_;
  HANDLE readEvent_;  // the session's own, not closed here
  WinHandle wake_;    // manual-reset event set by close()
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};  // reads fail; set by stopReading()
  std::atomic<std::uint64_t> luid_;
  std::string name_;
  int mtu_;
  bool created_ = true;
};

}  // namespace orlinq::tun
