#include "helper/host/entry.h"

#include <cstdio>

#include "common/log.h"

namespace orlinq {
namespace {

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool startedBySCM(ProcessTable& table) {
  Result<uint32_t> parent = table.parentPid();
  if (!parent) return false;
  Result<std::vector<ProcessEntry>> list = table.processes();
  if (!list) return false;
  for (const ProcessEntry& p : *list) {
    if (p.pid != *parent) continue;
    if (!equalsNoCase(p.image, "services.exe")) return false;
    Result<uint32_t> session = table.sessionOf(p.pid);
    return session && *session == 0;
  }
  return false;  // the parent has gone, or never was
}

Status runAsService(ProcessTable& processes, const std::function<Status()>& dispatch) {
  if (!startedBySCM(processes)) return Error(kNotAService);
  return dispatch();
}

Outcome runCommandLine(const std::vector<std::string>& args, const Commands& commands) {
  if (args.empty()) {
    Status st = commands.noArgument();
    if (!st) return {1, st.error().text(), true};
    return {};
  }
  Status st = Error("unknown command");
  if (args[0] == "install") {
    st = commands.install();
  } else if (args[0] == "uninstall") {
    st = commands.uninstall();
  }
  if (!st) return {1, st.error().text(), false};
  return {};
}

int finish(const Outcome& outcome) {
  if (outcome.exitCode != 0) {
    if (outcome.logged) {
      log::line(outcome.message);
    } else {
      std::string text = outcome.message + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  }
  return outcome.exitCode;
}

}  // namespace orlinq
