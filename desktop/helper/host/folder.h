// Preparing the data folder: created, then locked so that only the system,
// administrators and (on Windows) interactive users reach the control socket.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "helper/host/system_ports.h"

namespace orlinq {

// Windows: creates the folder, then runs icacls from the system directory to
// give Local System and Administrators full control and interactive users
// modify rights, inherited by files and subfolders, and to drop inherited
// entries. icacls is named by its full path, never looked up on the search
// path: the service runs as Local System, and a writable folder on the
// search path would otherwise let anyone run code as Local System.
Status lockFolderWindows(FileSystem& fs, ToolRunner& tools, const std::string& path);

// POSIX: creates the folder and gives it mode 0755, so local users can reach
// the socket inside (the socket layer makes the socket itself connectable).
Status lockFolderPosix(FileSystem& fs, const std::string& path);

// The arguments lockFolderWindows passes to icacls.
std::vector<std::string> icaclsArgs(const std::string& path);

}  // namespace orlinq
