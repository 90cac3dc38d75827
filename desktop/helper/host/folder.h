// Preparing the data folder: created, then locked so that only the system,
// administrators and (on Windows) interactive users reach the control socket.
#pragma once

#include <string>

#include "common/error.h"
#include "helper/host/folder_port.h"
#include "helper/host/system_ports.h"

namespace orlinq {

// Windows: creates the parents with default security, then the folder with
// its own security descriptor (kDataFolderSddl). An entry already at the
// path is opened without following links and trusted only when it is a
// plain folder owned by Local System or Administrators; anything else (a
// junction planted by a user, a folder a user made first) is removed without
// following it and the folder made afresh. On the trusted handle, owner and
// rights are applied, then links and subfolders inside are removed (in that
// order, so none can be added after the cleanup). Errors of
// the folder's creation read "mkdir <path>: ..."; those of checking and
// locking it keep the "icacls: " prefix under which installers' logs have
// always shown them.
Status lockFolderWindows(FileSystem& fs, FolderPort& folder, const std::string& path);

// POSIX: creates the folder and gives it mode 0755, so local users can reach
// the socket inside (the socket layer makes the socket itself connectable).
Status lockFolderPosix(FileSystem& fs, const std::string& path);

}  // namespace orlinq
