// The command line of helper and the check that the service manager started
// the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orlinq {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string image;  // the executable's file name, e.g. "services.exe"
};

// The process queries that tell who started this process.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The parent's id from this process's basic information.
  virtual Result<uint32_t> parentPid() = 0;
  // The system's process list.
  virtual Result<std::vector<ProcessEntry>> processes() = 0;
  virtual Result<uint32_t> sessionOf(uint32_t pid) = 0;
};

// True exactly when the parent runs in session 0 as "services.exe" (any
// letter case). Every failure to find out counts as false.
bool startedBySCM(ProcessTable& processes);

// The no-argument path on Windows: refuse unless the manager started us,
// then run the dispatcher until the service has stopped.
Status runAsService(ProcessTable& processes, const std::function<Status()>& dispatch);

inline constexpr char kNotAService[] = "this runs as a Windows service";

struct Commands {
  std::function<Status()> noArgument;
  std::function<Status()> install;
  std::function<Status()> uninstall;
};

// What main does with a command's result.
struct Outcome {
  int exitCode = 0;
  std::string message;  // empty on success
  bool logged = false;  // a dated log line (no-argument path) or plain text
};

// The first argument decides, exactly and case-sensitively; later ones are
// ignored.
Outcome runCommandLine(const std::vector<std::string>& args, const Commands& commands);

// Writes the outcome's message to standard error as main should and returns
// the exit status.
int finish(const Outcome& outcome);

}  // namespace orlinq
