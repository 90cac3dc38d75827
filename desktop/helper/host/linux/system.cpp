// The POSIX adapters of the service host.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "helper/host/folder.h"
#include "helper/host/paths.h"
#include "helper/host/run_loop.h"
#include "helper/host/system_ports.h"

namespace orlinq {
namespace {

namespace fs = std::filesystem;

class PosixFileSystem : public FileSystem {
 public:
  Status createDirs(const std::string& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error("mkdir " + path + ": " + ec.message());
    return {};
  }
  Status setMode(const std::string& path, unsigned mode) override {
    std::error_code ec;
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
    if (ec) return Error("chmod " + path + ": " + ec.message());
    return {};
  }
  void removeFile(const std::string& path) override {
    std::error_code ec;
    fs::remove(path, ec);
  }
  void removeAll(const std::string& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string dataDir() {
  const char* v = std::getenv("ProgramData");
  return dataDirFor(v ? std::optional<std::string>(v) : std::nullopt);
}

std::unique_ptr<FileSystem> makeSystemFileSystem() { return std::make_unique<PosixFileSystem>(); }

RunLoopHost systemRunLoopHost() {
  std::shared_ptr<FileSystem> fs = makeSystemFileSystem();
  return {
      [] { return dataDir(); },
      [fs](const std::string& dir) { return lockFolderPosix(*fs, dir); },
      [fs](const std::string& path) { fs->removeFile(path); },
      nullptr,  // the folder's mode and the socket layer's are enough
      nullptr,  // the log goes to standard error only
  };
}

}  // namespace orlinq
