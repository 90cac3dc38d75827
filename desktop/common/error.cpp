#include "common/error.h"

#include <cstring>

namespace orlinq {

Error systemError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err), err);
}

}  // namespace orlinq
