#include "helper/host/folder.h"


namespace orlinq {

std::vector<std::string> icaclsArgs(const std::string& path) {
  return {path,       "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
          "/grant:r", "*S-1-5-32-544:(OI)(CI)F",  "/grant:r", "*S-1-5-4:(OI)(CI)M"};
}

Status lockFolderWindows(FileSystem& fs, ToolRunner& tools, const std::string& path) {
  if (Status st = fs.createDirs(path); !st) return st;
  // Without the system directory icacls cannot be started: same error as a
  // tool that did not start.
  Result<std::string> sysDir = tools.systemDirectory();
  if (!sysDir) return Error("icacls: ");
  ToolRun run = tools.run(*sysDir + "\\icacls.exe", icaclsArgs(path));
  if (!run.started) return Error("icacls: ");
  if (run.exitCode != 0) return Error("icacls: " + run.output);
  return {};
}

Status lockFolderPosix(FileSystem& fs, const std::string& path) {
  if (Status st = fs.createDirs(path); !st) return st;
  return fs.setMode(path, 0755);
}

}  // namespace orlinq
