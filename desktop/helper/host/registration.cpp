#include "helper/host/registration.h"

#include <utility>

#include "common/paths.h"
#include "helper/host/paths.h"
#include "helper/host/scm_types.h"

namespace orlinq {
namespace {

// Owns one service manager handle and closes it when dropped.
class Owned {
 public:
  Owned(ServiceManager& scm, ServiceManager::Handle h) : scm_(scm), h_(h) {}
  ~Owned() { scm_.close(h_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ServiceManager::Handle get() const { return h_; }

 private:
  ServiceManager& scm_;
  ServiceManager::Handle h_;
};

constexpr int kStopPolls = 40;
constexpr uint32_t kStopPollMs = 250;
constexpr uint32_t kAfterDeleteMs = 500;
constexpr int kCreateAttempts = 20;  // about 10 seconds
constexpr uint32_t kCreateRetryMs = 500;

}  // namespace

ServiceEntry helperEntry(const std::string& exePath) {
  // An automatic start at boot may come before the filtering engine (BFE),
  // the network store (Nsi) and TCP/IP are up; an "up" then would fail in
  // their first call.
  return {kServiceName,     "Orlinq Helper",   scm::kServiceAllAccess, svc::kWin32OwnProcess,
          scm::kAutoStart, scm::kErrorIgnore, quoteArg(exePath),    {"BFE", "Nsi", "Tcpip"}};
}

FailureActions helperRecovery() { return {60, scm::kActionRestart, 2000}; }

void remove(ServiceManager& scm, const RegistrationHost& host, ServiceManager::Handle manager) {
  Result<ServiceManager::Handle> opened =
      scm.openService(manager, kServiceName, scm::kServiceAllAccess);
  if (!opened) return;  // usually: there is no such service
  {
    Owned service(scm, *opened);
    (void)scm.control(service.get(), svc::kControlStop);
    for (int i = 0; i < kStopPolls; ++i) {
      Result<uint32_t> state = scm.queryState(service.get());
      if (!state || *state == svc::kStopped) break;
      host.sleep(kStopPollMs);
    }
    // Deleted whether or not it stopped; the manager removes it once it
    // has stopped and the last handle to it is closed, so this one is
    // closed before the wait.
    (void)scm.deleteService(service.get());
  }
  host.sleep(kAfterDeleteMs);
}

Status checkProgramFolder(const std::string& exePath, const RegistrationHost& host) {
  const std::string advice =
      "; install the helper from a folder only administrators can change, such as C:\\Program Files\\Orlinq";
  std::string folder = parentPath(exePath, PathStyle::windows);
  for (bool own = true;; own = false) {
    Result<FolderGuard> g = host.guard(folder);
    if (!g) return g.error().wrap("the rights of the folder \"" + folder + "\"");
    if (!g->administrationOwns)
      return Error("the folder \"" + folder + "\" is not owned by SYSTEM or Administrators" + advice);
    if (g->othersChange || (own && g->othersAdd))
      return Error("users other than administrators can change the folder \"" + folder + "\"" + advice);
    const std::string up = parentPath(folder, PathStyle::windows);
    if (up == folder || up == "." || up.empty()) return {};
    folder = up;
  }
}

Status install(ServiceManager& scm, const RegistrationHost& host) {
  Result<std::string> exe = host.executablePath();
  if (!exe) return exe.error();
  if (Status st = checkProgramFolder(*exe, host); !st) return st;
  Result<ServiceManager::Handle> opened = scm.openManager(scm::kManagerAllAccess);
  if (!opened) return opened.error();
  Owned manager(scm, *opened);

  remove(scm, host, manager.get());

  const ServiceEntry entry = helperEntry(*exe);
  uint32_t code = 0;
  Result<ServiceManager::Handle> created = scm.createService(manager.get(), entry, code);
  for (int i = 1; !created && code == scm::kErrorMarkedForDelete && i < kCreateAttempts; ++i) {
    host.sleep(kCreateRetryMs);
    created = scm.createService(manager.get(), entry, code);
  }
  if (!created) return created.error();
  Owned service(scm, *created);

  if (Status st = scm.setDescription(service.get(), kServiceDescription); !st) {
    (void)scm.deleteService(service.get());
    return st;
  }
  // Without recovery actions or the longer pre-shutdown time the service
  // still works; not worth failing for.
  (void)scm.setFailureActions(service.get(), helperRecovery());
  (void)scm.setPreshutdownTimeout(service.get(), kPreshutdownTimeoutMs);
  // A failed start leaves the entry: the manager starts it at the next boot.
  return scm.start(service.get());
}

Status uninstall(ServiceManager& scm, const RegistrationHost& host) {
  Result<ServiceManager::Handle> opened = scm.openManager(scm::kManagerAllAccess);
  if (!opened) return opened.error();
  Owned manager(scm, *opened);
  remove(scm, host, manager.get());
  host.fs->removeAll(host.dataDir());
  return {};
}

}  // namespace orlinq
