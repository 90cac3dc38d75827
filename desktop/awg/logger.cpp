#include "awg/logger.h"

#include <cstdio>

#include "common/log.h"

namespace orlinq::awg {

Logger stdoutErrorLogger(std::string prefix) {
  Logger l;
  l.error = [prefix = std::move(prefix)](std::string_view m) {
    std::string line = log::stamp() + "ERROR: " + prefix + std::string(m) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return l;
}

}  // namespace orlinq::awg
