#include "awg/logger.h"

#include "common/log.h"

namespace orlinq::awg {

Logger stdoutErrorLogger(std::string prefix) {
  Logger l;
  l.error = [prefix = std::move(prefix)](std::string_view m) {
    log::line("ERROR: " + prefix + std::string(m), log::Stream::output);
  };
  return l;
}

}  // namespace orlinq::awg
