#include "helper/host/paths.h"

namespace orlinq {

std::string dataDirFor(const std::optional<std::string>& programData, PathStyle style) {
  if (!programData || programData->empty()) return "Orlinq";
  return joinPath(*programData, "Orlinq", style);
}

}  // namespace orlinq
