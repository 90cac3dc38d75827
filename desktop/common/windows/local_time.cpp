#include "common/local_time.h"

namespace orlinq {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace orlinq
