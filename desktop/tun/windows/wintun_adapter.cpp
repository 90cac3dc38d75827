#include "tun/windows/wintun_adapter.h"

#include <string>

#include "common/windows/win_error.h"
#include "common/windows/text.h"

namespace orlinq::tun {

WintunAdapter& WintunAdapter::operator=(WintunAdapter&& o) noexcept {
  if (this != &o) {
    close();
    api_ = o.api_;
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Result<WintunAdapter> WintunAdapter::create(const WintunApi& api, std::string_view name,
                                            std::string_view tunnelType, const GUID* guid) {
  const std::wstring wname = widen(name), wtype = widen(tunnelType);
  WintunAdapterHandle h = api.createAdapter(wname.c_str(), wtype.c_str(), guid);
  if (!h) return lastWinError().wrap("Error creating interface");
  return WintunAdapter(api, h);
}

Result<WintunAdapter> WintunAdapter::open(const WintunApi& api, std::string_view name) {
  const std::wstring wname = widen(name);
  WintunAdapterHandle h = api.openAdapter(wname.c_str());
  if (!h) return lastWinError().wrap("Error opening interface");
  return WintunAdapter(api, h);
}

Result<WintunAdapter> WintunAdapter::openOrCreate(const WintunApi& api, std::string_view name,
                                                  std::string_view tunnelType, const GUID* guid) {
  if (auto opened = open(api, name)) return opened;
  return create(api, name, tunnelType, guid);
}

std::uint64_t WintunAdapter::luid() const {
  NET_LUID luid{};
  api_->getAdapterLuid(handle_, &luid);
  return luid.Value;
}

void WintunAdapter::close() {
  if (!handle_) return;
  api_->closeAdapter(handle_);
  handle_ = nullptr;
}

WintunSession& WintunSession::operator=(WintunSession&& o) noexcept {
  if (this != &o) {
    end();
    api_ = o.api_;
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Result<WintunSession> WintunSession::start(const WintunAdapter& adapter, DWORD capacity) {
  WintunSessionHandle h = adapter.api_->startSession(adapter.handle_, capacity);
  if (!h) return lastWinError().wrap("Error starting session");
  return WintunSession(*adapter.api_, h);
}

void WintunSession::end() {
  if (!handle_) return;
  api_->endSession(handle_);
  handle_ = nullptr;
}

}  // namespace orlinq::tun
