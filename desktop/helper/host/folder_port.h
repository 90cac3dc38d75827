// The Windows calls that prepare the data folder without ever following a
// link (junction or symbolic link) that a user may have put in its place.
// Handles are opaque numbers; every handle returned is closed with close().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace orlinq {

// The folder's access rights as a security descriptor: owner Local System;
// a protected DACL (nothing inherited) giving Local System and
// Administrators full control of the folder and everything in it, and
// interactive users only what a client of the socket needs: listing and
// traversing the folder itself, and reading and writing the files in it
// (connecting to an AF_UNIX socket needs write access to its file). They get
// no right to add files or folders, to delete, or to change access rights.
inline constexpr char kDataFolderSddl[] =
    "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)(A;OIIO;FRFW;;;IU)";

// The socket file's own rights, applied after bind: the same, for a file.
inline constexpr char kSocketFileSddl[] = "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;IU)";

class FolderPort {
 public:
  using Handle = uintptr_t;

  // What the handle shows about the entry it was opened on.
  struct Facts {
    bool directory = false;
    bool reparsePoint = false;  // a junction, symbolic link or other link
    bool trustedOwner = false;  // owned by Local System or Administrators
  };

  virtual ~FolderPort() = default;
  // CreateDirectoryW with kDataFolderSddl. True when it made the folder,
  // false when something already was at the path.
  virtual Result<bool> createLocked(const std::string& path) = 0;
  // CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT and
  // FILE_FLAG_BACKUP_SEMANTICS: a link is opened as itself. Nobody may
  // delete or rename the entry while the handle is open.
  virtual Result<Handle> openNoFollow(const std::string& path) = 0;
  // Attributes and owner, read through the handle.
  virtual Result<Facts> facts(Handle h) = 0;
  // Removes every entry inside the folder that is not a plain file (links
  // and subfolders), never following a link.
  virtual void pruneChildren(const std::string& path) = 0;
  // SetSecurityInfo on the handle: owner and protected DACL of kDataFolderSddl.
  virtual Status applyLock(Handle h) = 0;
  virtual void close(Handle h) = 0;
  // Removes the entry at the path: a link itself, a folder with everything
  // in it without following links inside it.
  virtual void removeNoFollow(const std::string& path) = 0;
};

std::unique_ptr<FolderPort> makeSystemFolderPort();

}  // namespace orlinq
