// The service's log file: a second place for the process-wide logger's
// lines, for a program that has no standard error (a Windows service). The
// file keeps to a fixed size by dropping its oldest lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orlinq {

// The open log file, one system call per operation (linux/, windows/).
class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual Result<uint64_t> size() = 0;
  virtual Result<std::string> readAll() = 0;
  virtual Status append(std::string_view bytes) = 0;
  // The whole content replaced by bytes.
  virtual Status replace(std::string_view bytes) = 0;
};

// Opens or creates the file for the service alone: on Windows readable and
// writable by Local System and Administrators only, on POSIX mode 0600; a
// link at the path is never followed.
Result<std::unique_ptr<LogStore>> openLogStore(const std::string& path);

// Appends lines and keeps the file within maxBytes: when a line would not
// fit, the oldest lines are dropped, down to three quarters of the bound, so
// the file is rewritten only now and then. A line longer than the bound is
// cut to it.
class BoundedLog {
 public:
  BoundedLog(std::unique_ptr<LogStore> store, size_t maxBytes);
  // One line, with its line break. Failures are dropped: logging must not
  // fail what it reports on.
  void write(std::string_view line);

 private:
  std::unique_ptr<LogStore> store_;
  size_t max_;
};

inline constexpr size_t kLogFileBytes = 1 << 20;

// From now on the logger also writes every line to the file at path.
Status enableLogFile(const std::string& path, size_t maxBytes = kLogFileBytes);

}  // namespace orlinq
