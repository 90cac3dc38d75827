#include "common/local_time.h"

namespace orlinq {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace orlinq
