// The device's logger: error lines and (dropped unless wanted) verbose lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orlinq::awg {

struct Logger {
  std::function<void(std::string_view)> error;
  std::function<void(std::string_view)> verbose;

  void err(std::string_view m) const {
    if (error) error(m);
  }
  void info(std::string_view m) const {
    if (verbose) verbose(m);
  }
};

// Error level only, through the process-wide logger: "YYYY/MM/DD HH:MM:SS
// ERROR: <prefix><message>" on standard output, where the device writes.
Logger stdoutErrorLogger(std::string prefix);

}  // namespace orlinq::awg
