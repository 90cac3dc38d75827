// The local calendar time of a moment, as the system's thread-safe call gives it.
#pragma once

#include <ctime>

namespace orlinq {

std::tm localTime(std::time_t t);

}  // namespace orlinq
