// Windows adapter for the process queries that tell who started helper.
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include "helper/host/windows/adapters.h"
#include "common/windows/handle.h"
#include "common/windows/text.h"
#include "common/windows/win_error.h"

namespace orlinq {
namespace {

class WinProcessTable : public ProcessTable {
 public:
  Result<uint32_t> parentPid() override {
    PROCESS_BASIC_INFORMATION info{};
    NTSTATUS st = NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info,
                                            sizeof info, nullptr);
    if (st < 0) return Error("query process information: status " + std::to_string(st));
    return uint32_t(info.InheritedFromUniqueProcessId);
  }

  Result<std::vector<ProcessEntry>> processes() override {
    WinHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return lastWinError();
    std::vector<ProcessEntry> list;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e))
      list.push_back({uint32_t(e.th32ProcessID), narrow(e.szExeFile)});
    if (GetLastError() != ERROR_NO_MORE_FILES) return lastWinError();
    return list;
  }

  Result<uint32_t> sessionOf(uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return lastWinError();
    return uint32_t(session);
  }
};

}  // namespace

std::unique_ptr<ProcessTable> makeWinProcessTable() { return std::make_unique<WinProcessTable>(); }

}  // namespace orlinq
