// Windows adapters for the service manager: registration calls, the control
// handler and status reports, and the dispatcher.
#include <windows.h>

#include <utility>

#include "helper/host/scm_types.h"
#include "helper/host/windows/adapters.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

SC_HANDLE sc(ServiceManager::Handle h) { return reinterpret_cast<SC_HANDLE>(h); }
ServiceManager::Handle handleOf(SC_HANDLE h) { return reinterpret_cast<ServiceManager::Handle>(h); }

class WinServiceManager : public ServiceManager {
 public:
  Result<Handle> openManager(uint32_t access) override {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) return lastWinError();
    return handleOf(h);
  }

  // The texts are converted before the call, so that nothing runs between
  // a failing call and the reading of its error code.
  Result<Handle> createService(Handle manager, const ServiceEntry& e, uint32_t& code) override {
    const std::wstring name = widen(e.name), display = widen(e.displayName),
                       path = widen(e.binaryPath);
    // The dependencies as one block: each name ended by a null, and an
    // empty name after the last.
    std::wstring dependencies;
    for (const std::string& d : e.dependencies) dependencies += widen(d) + L'\0';
    dependencies += L'\0';
    SC_HANDLE h = CreateServiceW(sc(manager), name.c_str(), display.c_str(), e.access, e.type,
                                 e.startType, e.errorControl, path.c_str(), nullptr, nullptr,
                                 dependencies.c_str(), nullptr, nullptr);
    code = h == nullptr ? uint32_t(GetLastError()) : 0;
    if (h == nullptr) return winError(code);
    return handleOf(h);
  }

  Result<Handle> openService(Handle manager, const std::string& name, uint32_t access) override {
    const std::wstring wname = widen(name);
    SC_HANDLE h = OpenServiceW(sc(manager), wname.c_str(), access);
    if (h == nullptr) return lastWinError();
    return handleOf(h);
  }

  Status setDescription(Handle service, const std::string& text) override {
    std::wstring w = widen(text);
    SERVICE_DESCRIPTIONW d{w.data()};
    if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &d)) return lastWinError();
    return {};
  }

  Status setFailureActions(Handle service, const FailureActions& a) override {
    SC_ACTION action{static_cast<SC_ACTION_TYPE>(a.actionType), a.delayMs};
    SERVICE_FAILURE_ACTIONSW fa{a.resetPeriodSeconds, nullptr, nullptr, 1, &action};
    if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return lastWinError();
    return {};
  }

  Status setPreshutdownTimeout(Handle service, uint32_t ms) override {
    SERVICE_PRESHUTDOWN_INFO info{ms};
    if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) return lastWinError();
    return {};
  }

  Status start(Handle service) override {
    if (!StartServiceW(sc(service), 0, nullptr)) return lastWinError();
    return {};
  }

  Status control(Handle service, uint32_t code) override {
    SERVICE_STATUS st{};
    if (!ControlService(sc(service), code, &st)) return lastWinError();
    return {};
  }

  Result<uint32_t> queryState(Handle service) override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(sc(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                              sizeof st, &needed))
      return lastWinError();
    return uint32_t(st.dwCurrentState);
  }

  Status deleteService(Handle service) override {
    if (!DeleteService(sc(service))) return lastWinError();
    return {};
  }

  void close(Handle handle) override { CloseServiceHandle(sc(handle)); }
};

class WinScmPort : public ScmPort {
 public:
  bool registerHandler(const std::string& name, Handler handler) override {
    handler_ = std::move(handler);
    status_ = RegisterServiceCtrlHandlerExW(widen(name).c_str(), &WinScmPort::onControl, this);
    return status_ != nullptr;
  }

  Status setStatus(const ScmStatus& s) override {
    SERVICE_STATUS st{s.serviceType, s.state,      s.accepts, s.win32Exit,
                      s.specificExit, s.checkpoint, s.waitHint};
    if (SetServiceStatus(status_, &st)) return {};
    const DWORD code = GetLastError();
    return Error(winError(code).wrap("SetServiceStatus").text(), int(code));
  }

 private:
  static DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    auto* self = static_cast<WinScmPort*>(context);
    return self->handler_(control, eventType, reinterpret_cast<uintptr_t>(eventData),
                          reinterpret_cast<uintptr_t>(context));
  }

  Handler handler_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
};

// The dispatcher calls a plain function, so the service main it should run
// is kept here for the one dispatcher call of the process.
std::function<void(const std::vector<std::string>&)> gServiceMain;

void WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  gServiceMain(args);
}

}  // namespace

std::unique_ptr<ServiceManager> makeWinServiceManager() {
  return std::make_unique<WinServiceManager>();
}

std::unique_ptr<ScmPort> makeWinScmPort() { return std::make_unique<WinScmPort>(); }

Status dispatchService(std::function<void(const std::vector<std::string>&)> serviceMain,
                       const std::string& name) {
  gServiceMain = std::move(serviceMain);
  std::wstring wname = widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{wname.data(), &serviceMainEntry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return lastWinError();
  return {};
}

}  // namespace orlinq
