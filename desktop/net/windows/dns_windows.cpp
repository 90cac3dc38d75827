// DNS settings of an interface: SetInterfaceDnsSettings where the system has
// it; the registry and a notice to the DNS client service otherwise.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>

#include "common/windows/win_error.h"
#include "common/windows/text.h"
#include "net/windows/host_windows.h"

namespace orlinq::net {
namespace {

// DNS_INTERFACE_SETTINGS, version 1 (netioapi.h of newer SDKs).
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG64 kDnsSettingIpv6 = 0x1, kDnsSettingNameServer = 0x2, kDnsSettingSearchList = 0x4,
                  kDnsSettingRegistrationEnabled = 0x8, kDnsSettingRegisterAdapterName = 0x10;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

class WindowsRegistryKey final : public RegistryKey {
 public:
  explicit WindowsRegistryKey(HKEY key) : key_(key) {}
  ~WindowsRegistryKey() override { RegCloseKey(key_); }
  Status setString(const std::string& name, const std::string& value) override {
    const std::wstring v = widen(value);
    const DWORD bytes = DWORD((v.size() + 1) * sizeof(wchar_t));
    LSTATUS e = RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), bytes);
    if (e != ERROR_SUCCESS) return winError(DWORD(e));
    return {};
  }
  Status setDword(const std::string& name, std::uint32_t value) override {
    const DWORD v = value;
    LSTATUS e = RegSetValueExW(key_, widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (e != ERROR_SUCCESS) return winError(DWORD(e));
    return {};
  }

 private:
  HKEY key_;
};

struct ScHandleClose {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

}  // namespace

WindowsHost::WindowsHost() {
  if (HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll"))
    setDns_ = reinterpret_cast<void*>(GetProcAddress(iphlpapi, "SetInterfaceDnsSettings"));
}

namespace {

GUID nativeGuid(const Guid& guid) {
  GUID g;
  g.Data1 = guid.data1;
  g.Data2 = guid.data2;
  g.Data3 = guid.data3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = guid.data4[std::size_t(i)];
  return g;
}

}  // namespace

Status WindowsHost::setInterfaceDnsSettings(const Guid& guid, const DnsSettings& settings) {
  if (!setDns_) return winError(ERROR_PROC_NOT_FOUND);
  auto fn = reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void (*)()>(setDns_));
  const GUID g = nativeGuid(guid);
  std::wstring nameServer = widen(settings.nameServer), searchList = widen(settings.searchList);
  DnsInterfaceSettings s{};
  s.Version = 1;
  s.Flags = kDnsSettingNameServer | kDnsSettingSearchList | (settings.ipv6 ? kDnsSettingIpv6 : 0);
  s.NameServer = nameServer.data();
  s.SearchList = searchList.data();
  if (DWORD e = fn(g, &s); e != NO_ERROR) return winError(e);
  return {};
}

Status WindowsHost::setInterfaceDnsRegistration(const Guid& guid, bool enabled) {
  if (!setDns_) return winError(ERROR_PROC_NOT_FOUND);
  auto fn = reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void (*)()>(setDns_));
  DnsInterfaceSettings s{};
  s.Version = 1;
  s.Flags = kDnsSettingRegistrationEnabled | kDnsSettingRegisterAdapterName;
  s.RegistrationEnabled = enabled ? 1 : 0;
  s.RegisterAdapterName = enabled ? 1 : 0;
  if (DWORD e = fn(nativeGuid(guid), &s); e != NO_ERROR) return winError(e);
  return {};
}

Result<std::unique_ptr<RegistryKey>> WindowsHost::openRegistryKey(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
  if (e != ERROR_SUCCESS) return winError(DWORD(e));
  return std::unique_ptr<RegistryKey>(new WindowsRegistryKey(key));
}

Status WindowsHost::notifyParamChange(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return lastWinError();
  ScHandle service(OpenServiceW(scm.get(), widen(name).c_str(), SERVICE_PAUSE_CONTINUE));
  if (!service) return lastWinError();
  SERVICE_STATUS status;
  if (!ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) return lastWinError();
  return {};
}

}  // namespace orlinq::net
