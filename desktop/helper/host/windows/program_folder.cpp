// Windows adapter of install's program-folder check: the owner and the
// access entries of one folder, read with GetNamedSecurityInfoW.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "common/windows/text.h"
#include "common/windows/win_error.h"
#include "helper/host/registration.h"

namespace orlinq {
namespace {

// NT SERVICE\TrustedInstaller, the owner of C:\Program Files and C:\Windows.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Rights that add an entry to a folder.
constexpr ACCESS_MASK kAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// Rights that remove or replace an entry, or the folder itself, or its
// protection.
constexpr ACCESS_MASK kChangeRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool isAdministration(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(kTrustedInstaller, &installer)) return false;
  const bool same = EqualSid(sid, installer);
  LocalFree(installer);
  return same;
}

}  // namespace

Result<FolderGuard> folderGuard(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = widen(path);
  const DWORD err = GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                          nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return winError(err);
  FolderGuard g;
  g.administrationOwns = owner != nullptr && isAdministration(owner);
  if (dacl == nullptr) {
    // No list at all grants everyone everything.
    g.othersAdd = g.othersChange = true;
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Denying entries only take rights away; inherit-only ones apply to
      // what is inside, not to the folder.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      if (isAdministration(sid) || IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
      if (allowed->Mask & kAddRights) g.othersAdd = true;
      if (allowed->Mask & kChangeRights) g.othersChange = true;
    }
  }
  LocalFree(sd);
  return g;
}

}  // namespace orlinq
