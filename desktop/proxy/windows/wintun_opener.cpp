#include "proxy/windows/wintun_opener.h"

#include "tun/windows/wintun_device.h"

namespace orlinq::proxy {
namespace {

// The MTU the device reports; the data path takes its own from the plan.
constexpr int kDeviceMtu = 1500;

// The packet exchange as the data path sees it: closing it only stops the
// reading, so that the session and the adapter stay until everything
// configured on the adapter has been undone.
class Packets final : public tun::Device {
 public:
  explicit Packets(tun::WintunDevice& device) : device_(device) {}
  Result<std::size_t> read(std::span<tun::Packet> packets) override { return device_.read(packets); }
  Status write(std::span<const tun::Packet> packets) override { return device_.write(packets); }
  int mtu() const override { return device_.mtu(); }
  Result<std::string> name() const override { return device_.name(); }
  void close() override { device_.stopReading(); }

 private:
  tun::WintunDevice& device_;
};

// Destroying it ends the session and releases the adapter.
class WintunTun final : public TunDevice {
 public:
  explicit WintunTun(std::unique_ptr<tun::WintunDevice> device)
      : device_(std::move(device)), packets_(*device_), luid_(device_->luid().value) {}
  InterfaceId id() const override { return luid_; }
  bool created() const override { return device_->created(); }
  tun::Device& packets() override { return packets_; }

 private:
  std::unique_ptr<tun::WintunDevice> device_;
  Packets packets_;
  InterfaceId luid_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> WintunOpener::open(const std::string& name) {
  auto device = tun::WintunDevice::create(library_, name, kDeviceMtu, tun::WintunDevice::Adapter::openOrCreate);
  if (!device) return device.error();
  return std::unique_ptr<TunDevice>(new WintunTun(std::move(*device)));
}

}  // namespace orlinq::proxy
