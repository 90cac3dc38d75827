// Shell commands and background processes for tests that drive real tools
// (ip, iperf3, v2ray, ...). Linux only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace orlinq::testutil {

struct Output {
  int status;  // the exit status; -1 when the command did not exit normally
  std::string text;
};

// Runs a shell command and collects its standard output (standard error is folded in).
Output sh(const std::string& cmd);

bool haveTool(const std::string& name);

// A process started in the background with its output in `logFile`;
// signalled by its pid and reaped when dropped.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& logFile);
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { stop(); }

  // Sends `sig` and waits; returns the exit status (-1 when killed by a signal).
  int stop(int sig = SIGTERM);
  // True while the process has not exited (it is not reaped here).
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace orlinq::testutil
