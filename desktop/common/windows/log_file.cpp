// The log file on Windows: Local System and Administrators only, never
// through a link.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "common/log_file.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

// Owner Local System; a protected DACL, so the rights the data folder hands
// down to its files (interactive users may use the socket) do not apply here.
constexpr wchar_t kLogFileSddl[] = L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

class WinLogStore : public LogStore {
 public:
  explicit WinLogStore(HANDLE h) : h_(h) {}
  ~WinLogStore() override { CloseHandle(h_); }

  Result<uint64_t> size() override {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h_, &n)) return lastWinError();
    return uint64_t(n.QuadPart);
  }
  Result<std::string> readAll() override {
    if (!seek(0, FILE_BEGIN)) return lastWinError();
    std::string out;
    char buf[8192];
    DWORD got = 0;
    while (true) {
      if (!ReadFile(h_, buf, sizeof buf, &got, nullptr)) return lastWinError();
      if (got == 0) return out;
      out.append(buf, got);
    }
  }
  Status append(std::string_view bytes) override {
    if (!seek(0, FILE_END)) return lastWinError();
    return write(bytes);
  }
  Status replace(std::string_view bytes) override {
    if (!seek(0, FILE_BEGIN)) return lastWinError();
    if (Status st = write(bytes); !st) return st;
    if (!SetEndOfFile(h_)) return lastWinError();
    return {};
  }

 private:
  bool seek(LONGLONG at, DWORD from) {
    LARGE_INTEGER d{};
    d.QuadPart = at;
    return SetFilePointerEx(h_, d, nullptr, from);
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD done = 0;
      if (!WriteFile(h_, bytes.data(), DWORD(bytes.size()), &done, nullptr)) return lastWinError();
      bytes.remove_prefix(done);
    }
    return {};
  }

  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<LogStore>> openLogStore(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFileSddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return lastWinError();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring wpath = widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ, &sa, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD err = GetLastError();
  if (h == INVALID_HANDLE_VALUE) {
    LocalFree(sd);
    return winError(err);
  }
  // A second name for the file (a hard link planted at the path) would
  // have the service write, and set the owner and rights of, someone
  // else's file.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || info.nNumberOfLinks > 1) {
    CloseHandle(h);
    LocalFree(sd);
    return Error("open: the log file has more than one link");
  }
  // A file left from an earlier run may carry other rights: set them again.
  if (err == ERROR_ALREADY_EXISTS) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const DWORD setErr = SetSecurityInfo(
        h, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        owner, nullptr, dacl, nullptr);
    if (setErr != ERROR_SUCCESS) {
      CloseHandle(h);
      LocalFree(sd);
      return winError(setErr);
    }
  }
  LocalFree(sd);
  return std::unique_ptr<LogStore>(new WinLogStore(h));
}

}  // namespace orlinq
