// Route and interface change notifications, the unicast-interface socket
// options, the DNS cache flush and this program's file name.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <functional>
#include <memory>

#include "common/log.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"
#include "net/windows/host_windows.h"
#include "net/windows/resume_windows.h"

namespace orlinq::net {
namespace {

// Route and interface changes and each resume from sleep call the same
// function. CancelMibChangeNotify2 and dropping the resume notice wait for
// a callback in progress, so the function outlives every call of it.
class ChangeWatch final : public Watch {
 public:
  explicit ChangeWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {}
  ~ChangeWatch() override {
    resume_.reset();
    if (route_) CancelMibChangeNotify2(route_);
    if (iface_) CancelMibChangeNotify2(iface_);
  }

  Status start() {
    if (DWORD e = NotifyRouteChange2(AF_UNSPEC, &ChangeWatch::onRoute, this, FALSE, &route_); e != NO_ERROR) {
      route_ = nullptr;
      return winError(e).wrap("NotifyRouteChange2");
    }
    if (DWORD e = NotifyIpInterfaceChange(AF_UNSPEC, &ChangeWatch::onInterface, this, FALSE, &iface_);
        e != NO_ERROR) {
      iface_ = nullptr;
      return winError(e).wrap("NotifyIpInterfaceChange");
    }
    // Without it a watch still follows every change Windows reports once
    // the adapters are back; the resume only checks once more.
    auto resume = ResumeNotice::start([this] { onChange_(); });
    if (resume) resume_ = std::move(*resume);
    else log::line("resume from sleep is not watched: " + resume.error().text());
    return {};
  }

 private:
  static VOID WINAPI onRoute(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<ChangeWatch*>(self)->onChange_();
  }
  static VOID WINAPI onInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<ChangeWatch*>(self)->onChange_();
  }

  std::function<void()> onChange_;
  HANDLE route_ = nullptr;
  HANDLE iface_ = nullptr;
  std::unique_ptr<ResumeNotice> resume_;
};

using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

}  // namespace

Result<std::unique_ptr<Watch>> WindowsHost::watchChanges(std::function<void()> onChange) {
  auto watch = std::make_unique<ChangeWatch>(std::move(onChange));
  if (Status st = watch->start(); !st) return st.error();
  return std::unique_ptr<Watch>(std::move(watch));
}

Status WindowsHost::setUnicastInterface(std::intptr_t socket, Family family, std::uint32_t ifIndex) {
  const SOCKET s = SOCKET(socket);
  int rc;
  if (family == Family::v4) {
    // IPv4 takes the index in network byte order, IPv6 in host order.
    const DWORD index = htonl(ifIndex);
    rc = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  } else {
    const DWORD index = ifIndex;
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  }
  if (rc != 0) return winError(DWORD(WSAGetLastError()));
  return {};
}

Status WindowsHost::flushDnsCache() {
  // Not in any import library; dnsapi.dll exports it by name.
  HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dnsapi) return lastWinError().wrap("load dnsapi.dll");
  auto fn = reinterpret_cast<DnsFlushResolverCacheFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(dnsapi, "DnsFlushResolverCache")));
  Status result;
  if (!fn) result = lastWinError().wrap("DnsFlushResolverCache");
  else if (!fn()) result = lastWinError().wrap("DnsFlushResolverCache");
  FreeLibrary(dnsapi);
  return result;
}

Result<std::string> WindowsHost::programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return lastWinError();
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace orlinq::net
