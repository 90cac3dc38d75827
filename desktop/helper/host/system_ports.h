// Ports for what the service host asks of the file system and of other
// programs. The real adapters are thin (posix_system.cpp, win_system.cpp);
// tests put fakes in their place to make any call fail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace orlinq {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates the folder and any missing parents; an existing folder is fine.
  virtual Status createDirs(const std::string& path) = 0;
  // Sets the permission bits of a path (POSIX only).
  virtual Status setMode(const std::string& path, unsigned mode) = 0;
  // Deletes one file; failures are of no interest to any caller.
  virtual void removeFile(const std::string& path) = 0;
  // Deletes a folder with everything in it; failures are of no interest.
  virtual void removeAll(const std::string& path) = 0;
};

// How a tool run ended: whether it started, its exit status, and its
// standard output and standard error captured together.
struct ToolRun {
  bool started = false;
  int exitCode = 0;
  std::string output;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // The Windows system directory (Windows only).
  virtual Result<std::string> systemDirectory() = 0;
  // Runs exe (a full path) with args and waits for it to end.
  virtual ToolRun run(const std::string& exe, const std::vector<std::string>& args) = 0;
};

// The adapters of this platform.
std::unique_ptr<FileSystem> makeSystemFileSystem();
std::unique_ptr<ToolRunner> makeSystemToolRunner();

}  // namespace orlinq
