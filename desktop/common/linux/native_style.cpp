#include "common/paths.h"

namespace orlinq {

const PathStyle kNativeStyle = PathStyle::posix;

}  // namespace orlinq
