// Registering and removing the service entry: "helper install" and
// "helper uninstall".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/host/system_ports.h"

namespace orlinq {

namespace scm {
inline constexpr uint32_t kManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kErrorIgnore = 0;
inline constexpr uint32_t kActionRestart = 1;
// ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr uint32_t kErrorMarkedForDelete = 1072;
}  // namespace scm

// The settings of a new service entry, as passed to CreateServiceW. Load
// order group, tag, account and password are always null.
struct ServiceEntry {
  std::string name;
  std::string displayName;
  uint32_t access = 0;
  uint32_t type = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string binaryPath;
  // The services that must run before this one starts.
  std::vector<std::string> dependencies;
  bool operator==(const ServiceEntry&) const = default;
};

// SERVICE_FAILURE_ACTIONS with no reboot message, no command and one action.
struct FailureActions {
  uint32_t resetPeriodSeconds = 0;
  uint32_t actionType = 0;
  uint32_t delayMs = 0;
  bool operator==(const FailureActions&) const = default;
};

// The service manager calls of registration, one per Windows function.
// Handles are opaque numbers; every handle returned is closed with close().
class ServiceManager {
 public:
  using Handle = uintptr_t;
  virtual ~ServiceManager() = default;
  virtual Result<Handle> openManager(uint32_t access) = 0;
  // errorCode: the Windows error of a failed creation, read right after the
  // call (kErrorMarkedForDelete while an old entry is still being deleted).
  virtual Result<Handle> createService(Handle manager, const ServiceEntry& entry,
                                       uint32_t& errorCode) = 0;
  virtual Result<Handle> openService(Handle manager, const std::string& name, uint32_t access) = 0;
  virtual Status setDescription(Handle service, const std::string& text) = 0;
  virtual Status setFailureActions(Handle service, const FailureActions& actions) = 0;
  // SERVICE_CONFIG_PRESHUTDOWN_INFO: how long the manager waits for the
  // service after the pre-shutdown control.
  virtual Status setPreshutdownTimeout(Handle service, uint32_t ms) = 0;
  virtual Status start(Handle service) = 0;
  virtual Status control(Handle service, uint32_t code) = 0;
  // The state from SERVICE_STATUS_PROCESS.
  virtual Result<uint32_t> queryState(Handle service) = 0;
  virtual Status deleteService(Handle service) = 0;
  virtual void close(Handle handle) = 0;
};

// Who may change a folder on the program's path, from its owner and its
// access list.
struct FolderGuard {
  // Owned by SYSTEM, Administrators or TrustedInstaller.
  bool administrationOwns = false;
  // Someone else may add a file or folder to it.
  bool othersAdd = false;
  // Someone else may delete or replace what is in it, or it, or change
  // its owner or rights.
  bool othersChange = false;
};

// GetNamedSecurityInfoW on a folder (Windows).
Result<FolderGuard> folderGuard(const std::string& path);

// What else registration uses from the host.
struct RegistrationHost {
  std::function<Result<std::string>()> executablePath;
  std::function<void(uint32_t ms)> sleep;
  std::function<std::string()> dataDir;
  FileSystem* fs = nullptr;
  // How a folder is guarded; install checks the program's folder and each
  // parent up to the drive's root with it.
  std::function<Result<FolderGuard>(const std::string& path)> guard;
};

ServiceEntry helperEntry(const std::string& exePath);
FailureActions helperRecovery();
// The helper's tunnel teardown runs on the pre-shutdown control, which
// Windows sends before the plain shutdown with this much time for it.
inline constexpr uint32_t kPreshutdownTimeoutMs = 30000;
inline constexpr char kServiceDescription[] = "Runs the Orlinq connection.";

// The service runs as SYSTEM and loads wintun.dll and some system DLLs
// from the program's folder first, so whoever can change that folder (or
// rename one of its parents) runs code as SYSTEM. Fails, naming the
// folder, when the program's folder is not owned by SYSTEM, Administrators
// or TrustedInstaller or when anyone else may add to it or change it, or
// when a parent up to the drive's root is owned by someone else or may be
// changed by someone else (adding to a parent is allowed: every user may
// create folders in C:\).
Status checkProgramFolder(const std::string& exePath, const RegistrationHost& host);

// Checks the program's folder (checkProgramFolder); then replaces any
// existing entry with a fresh one for the running executable,
// sets its description and recovery, and starts it. While the old entry is
// still marked for deletion (another program holds a handle to it), the
// creation is retried for a bounded time.
Status install(ServiceManager& scm, const RegistrationHost& host);
// Stops and deletes the entry, then deletes the data folder.
Status uninstall(ServiceManager& scm, const RegistrationHost& host);
// Stops and deletes the entry if there is one; every failure is silent.
void remove(ServiceManager& scm, const RegistrationHost& host, ServiceManager::Handle manager);

}  // namespace orlinq
