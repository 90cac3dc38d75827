#include "common/paths.h"

namespace orlinq {

const PathStyle kNativeStyle = PathStyle::windows;

}  // namespace orlinq
