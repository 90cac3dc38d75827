#include "helper/host/folder.h"

#include "common/paths.h"

namespace orlinq {
namespace {

// Owns one folder handle and closes it when dropped.
class OwnedFolder {
 public:
  OwnedFolder(FolderPort& port, FolderPort::Handle h) : port_(port), h_(h) {}
  ~OwnedFolder() { port_.close(h_); }
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  FolderPort::Handle get() const { return h_; }

 private:
  FolderPort& port_;
  FolderPort::Handle h_;
};

// A user who keeps putting an entry back wins nothing: after this many
// removals the start fails.
constexpr int kAttempts = 3;

Error lockError(const std::string& path, const Error& cause) {
  return cause.wrap("icacls: " + path);
}

}  // namespace

Status lockFolderWindows(FileSystem& fs, FolderPort& folder, const std::string& path) {
  const std::string parent = parentPath(path, PathStyle::windows);
  if (parent != "." && parent != path) {
    if (Status st = fs.createDirs(parent); !st) return st;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Result<bool> made = folder.createLocked(path);
    if (!made) return made.error().wrap("mkdir " + path);
    Result<FolderPort::Handle> opened = folder.openNoFollow(path);
    if (!opened) return lockError(path, opened.error());
    bool trusted = false;
    {
      OwnedFolder handle(folder, *opened);
      Result<FolderPort::Facts> facts = folder.facts(handle.get());
      if (!facts) return lockError(path, facts.error());
      trusted = facts->directory && !facts->reparsePoint && facts->trustedOwner;
      if (trusted) {
        // The open handle keeps the folder in place while its rights are
        // set and its content is cleaned. The rights come first: cleaned
        // before, a user could put a new link in between.
        if (Status st = folder.applyLock(handle.get()); !st) return lockError(path, st.error());
        folder.pruneChildren(path);
        return {};
      }
    }
    folder.removeNoFollow(path);
  }
  return Error("mkdir " + path + ": an entry that is not the service's folder keeps coming back");
}

Status lockFolderPosix(FileSystem& fs, const std::string& path) {
  if (Status st = fs.createDirs(path); !st) return st;
  return fs.setMode(path, 0755);
}

}  // namespace orlinq
