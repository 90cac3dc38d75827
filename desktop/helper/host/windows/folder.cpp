// Windows adapter of the data folder's port: one system call per operation.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "helper/host/folder_port.h"
#include "helper/host/windows/remove_tree.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

HANDLE handleOf(FolderPort::Handle h) { return reinterpret_cast<HANDLE>(h); }

// A security descriptor parsed from SDDL, freed with LocalFree.
class Descriptor {
 public:
  explicit Descriptor(const char* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd_, nullptr))
      error_ = GetLastError();
  }
  ~Descriptor() {
    if (sd_) LocalFree(sd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = 0;
};

bool isTrustedOwner(PSID owner) {
  return owner != nullptr &&
         (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

class WinFolderPort : public FolderPort {
 public:
  Result<bool> createLocked(const std::string& path) override {
    Descriptor sd(kDataFolderSddl);
    if (!sd.get()) return winError(sd.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    const std::wstring wpath = widen(path);
    if (CreateDirectoryW(wpath.c_str(), &sa)) return true;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return false;
    return winError(err);
  }

  Result<Handle> openNoFollow(const std::string& path) override {
    const std::wstring wpath = widen(path);
    // No FILE_SHARE_DELETE: the entry cannot be renamed or removed while open.
    HANDLE h = CreateFileW(wpath.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastWinError();
    return reinterpret_cast<Handle>(h);
  }

  Result<Facts> facts(Handle h) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handleOf(h), &info)) return lastWinError();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = GetSecurityInfo(handleOf(h), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                      &owner, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return winError(err);
    Facts f;
    f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    f.trustedOwner = isTrustedOwner(owner);
    LocalFree(sd);
    return f;
  }

  void pruneChildren(const std::string& path) override { removeLinksAndFolders(widen(path)); }

  Status applyLock(Handle h) override {
    Descriptor sd(kDataFolderSddl);
    if (!sd.get()) return winError(sd.error());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
    GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
    const DWORD err = SetSecurityInfo(
        handleOf(h), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        owner, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) return winError(err);
    return {};
  }

  void close(Handle h) override { CloseHandle(handleOf(h)); }

  void removeNoFollow(const std::string& path) override { removeTreeNoFollow(widen(path)); }
};

}  // namespace

std::unique_ptr<FolderPort> makeSystemFolderPort() { return std::make_unique<WinFolderPort>(); }

}  // namespace orlinq

namespace orlinq {

Status lockSocketFile(const std::string& path) {
  const std::wstring wpath = widen(path);
  // The socket file is itself a reparse point: opened as such, never followed.
  HANDLE h = CreateFileW(wpath.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastWinError().wrap("lock " + path);
  Descriptor sd(kSocketFileSddl);
  DWORD err = sd.error();
  if (sd.get()) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
    GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
    err = SetSecurityInfo(h, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                              PROTECTED_DACL_SECURITY_INFORMATION,
                          owner, nullptr, dacl, nullptr);
  }
  CloseHandle(h);
  if (err != ERROR_SUCCESS) return winError(err).wrap("lock " + path);
  return {};
}

}  // namespace orlinq
