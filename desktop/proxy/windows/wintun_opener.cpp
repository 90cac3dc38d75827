#include "proxy/windows/wintun_opener.h"

#include "tun/reading_view.h"
#include "tun/windows/wintun_device.h"

namespace orlinq::proxy {
namespace {

// The MTU the device reports; the data path takes its own from the plan.
constexpr int kDeviceMtu = 1500;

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
  tun::ReadingView<tun::WintunDevice> packets_;
  InterfaceId luid_;
};

}  // namespace

Result<std::unique_ptr<TunDevice>> WintunOpener::open(const std::string& name) {
  auto device = tun::WintunDevice::create(library_, name, kDeviceMtu, kProxyAdapterGuid,
                                         tun::WintunDevice::Adapter::openOrCreate);
  if (!device) return device.error();
  return std::unique_ptr<TunDevice>(new WintunTun(std::move(*device)));
}

}  // namespace orlinq::proxy
